#!/usr/bin/env bash
# Provisions the image of {{ project_name }}: runs once, as root, inside the
# virtual machine that becomes the image.
set -euo pipefail

PROJECT_NAME={{ project_name | shquote }}
PROJECT_DIR="/opt/${PROJECT_NAME}"

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends ca-certificates curl

install -d -m 0755 "${PROJECT_DIR}"
# Install the project into "${PROJECT_DIR}" here.

apt-get clean
rm -rf /var/lib/apt/lists/*
