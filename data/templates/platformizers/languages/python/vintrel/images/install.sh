#!/usr/bin/env bash
# Provisions the image of {{ project_name }}, a Python project: runs once, as
# root, inside the virtual machine that becomes the image.
set -euo pipefail

PROJECT_NAME={{ project_name | shquote }}
PROJECT_DIR="/opt/${PROJECT_NAME}"
VENV_DIR="${PROJECT_DIR}/venv"

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends ca-certificates curl python3 python3-venv
install -d -m 0755 "${PROJECT_DIR}"
{% if project_python_package_manager == "uv" %}
# uv from the Python package index, in a virtual environment of its own.
python3 -m venv /opt/uv
/opt/uv/bin/pip install --no-cache-dir uv
ln -sf /opt/uv/bin/uv /usr/local/bin/uv
uv venv "${VENV_DIR}"
# Install the project's dependencies, for example:
#   uv pip install --python "${VENV_DIR}/bin/python" -r requirements.txt
{% else %}
python3 -m venv "${VENV_DIR}"
"${VENV_DIR}/bin/pip" install --no-cache-dir --upgrade pip
# Install the project's dependencies, for example:
#   "${VENV_DIR}/bin/pip" install -r requirements.txt
{% endif %}
apt-get clean
rm -rf /var/lib/apt/lists/*
