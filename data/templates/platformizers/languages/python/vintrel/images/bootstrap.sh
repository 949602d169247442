#!/usr/bin/env bash
# Runs on every node of {{ project_name }} when it starts: enables and starts
# the project's systemd services.
set -euo pipefail

PROJECT_NAME={{ project_name | shquote }}
SERVICES=({% for service in functions.csv_list(project_systemd_services) %}{{ service | shquote }}{% if not loop.last %} {% endif %}{% endfor %})

log() { printf '%s bootstrap: %s\n' "${PROJECT_NAME}" "$*"; }

log "started"
systemctl daemon-reload
for service in "${SERVICES[@]}"; do
  log "starting ${service}"
  systemctl enable --now "${service}"
done
log "done"
