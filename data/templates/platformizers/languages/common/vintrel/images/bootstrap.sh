#!/usr/bin/env bash
# Runs on every node of {{ project_name }} when it starts: prepares the node
# and starts the project.
set -euo pipefail

PROJECT_NAME={{ project_name | shquote }}

log() { printf '%s bootstrap: %s\n' "${PROJECT_NAME}" "$*"; }

log "started"
# Start the project's services here.
log "done"
