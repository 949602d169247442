#!/usr/bin/env bash
# Provisions the image of {{ project_name }}, a Node.js project: runs once, as
# root, inside the virtual machine that becomes the image.
set -euo pipefail

PROJECT_NAME={{ project_name | shquote }}
PROJECT_USER={{ project_node_user | default("ubuntu", true) | shquote }}
PROJECT_DIR="/opt/${PROJECT_NAME}"
NODE_MAJOR=22

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends ca-certificates curl gnupg

# Node.js from the NodeSource repository; apt checks its packages against
# the repository's signing key.
install -d -m 0755 /etc/apt/keyrings
curl -fsSL https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key |
  gpg --dearmor --yes -o /etc/apt/keyrings/nodesource.gpg
echo "deb [signed-by=/etc/apt/keyrings/nodesource.gpg] https://deb.nodesource.com/node_${NODE_MAJOR}.x nodistro main" \
  >/etc/apt/sources.list.d/nodesource.list
apt-get update -q
apt-get install -y -q --no-install-recommends nodejs
{% if project_node_install_redis %}
apt-get install -y -q --no-install-recommends redis-server
systemctl enable redis-server
{% endif %}{% if project_node_install_nginx %}
apt-get install -y -q --no-install-recommends nginx
systemctl enable nginx
{% endif %}
if ! id -u "${PROJECT_USER}" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "${PROJECT_USER}"
fi
install -d -m 0755 -o "${PROJECT_USER}" -g "${PROJECT_USER}" "${PROJECT_DIR}"

{% set packages = functions.csv_list(project_node_packages) %}{% if packages %}
npm install --global{% for package in packages %} {{ package | shquote }}{% endfor %}
{% endif %}{% if project_node_install_pm2 %}
npm install --global pm2
PROJECT_HOME="$(getent passwd "${PROJECT_USER}" | cut -d: -f6)"
pm2 startup systemd -u "${PROJECT_USER}" --hp "${PROJECT_HOME}"
{% endif %}
apt-get clean
rm -rf /var/lib/apt/lists/*
