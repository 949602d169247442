#!/usr/bin/env bash
# Runs on every node of {{ project_name }} when it starts: starts the
# services the project depends on, then the project.
set -euo pipefail

PROJECT_NAME={{ project_name | shquote }}
PROJECT_USER={{ project_node_user | default("ubuntu", true) | shquote }}

log() { printf '%s bootstrap: %s\n' "${PROJECT_NAME}" "$*"; }

log "started"
{% if project_node_install_redis %}systemctl start redis-server
{% endif %}{% if project_node_install_nginx %}systemctl start nginx
{% endif %}{% if project_node_install_pm2 %}# Restore the processes saved with `pm2 save` as the project user.
sudo -u "${PROJECT_USER}" -H pm2 resurrect || log "no saved pm2 processes"
{% else %}log "start the project as ${PROJECT_USER} here"
{% endif %}log "done"
