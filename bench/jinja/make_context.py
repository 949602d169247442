"""Writes the benchmark context: a few services the template cycles through."""
import json
import sys

services = []
for i in range(12):
    services.append({
        "name": f"svc_{i}_api",
        "image": f"img{i % 7}",
        "replicas": i % 4,
        "ram_gb": (i % 3) + 1,
        "tags": ["web", f"t{i % 5}"],
        "labels": {"team": f"team{i % 9}", "tier": "backend", "zone": "eu"},
        "ports": [{"name": "HTTP", "port": 8000 + i}, {"port": 9000, "protocol": "udp"}],
    })
images = {f"img{k}": f"urn:images:{k:08d}-0000-5000-8000-000000000000" for k in range(6)}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump({"services": services, "images": images}, f)
