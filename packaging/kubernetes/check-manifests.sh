#!/usr/bin/env bash
# Checks the Kubernetes manifests without a cluster:
# - `kubectl kustomize` builds the set offline: every file parses, every
#   object has an apiVersion, a kind and a name, none is there twice;
# - the ConfigMap's config.json passes the server's own --check-config (every
#   key known, every value usable);
# - what ties them together: the Service carries TCP and UDP on one port and
#   the selectors find the pod; the probes ask /livez and /readyz on the
#   metrics port the configuration opens, on every address; the container
#   ports are the configured ones; the grace period covers stop_grace_seconds
#   and the teardown; the pod runs as the image's user with the config and
#   the state volume where the image expects them.
# It does not check field names against the API's schema: that takes a
# cluster (kubectl apply --dry-run=server -k packaging/kubernetes).
# usage: check-manifests.sh KAVORA_SERVER [MANIFEST_DIR]
# Exit 77 (skipped) without kubectl or Python's yaml module.
set -euo pipefail

server="$1"
dir="${2:-$(cd "$(dirname "$0")" && pwd)}"
python=/usr/bin/python3
if ! command -v kubectl >/dev/null; then
  echo "SKIP: kubectl not found (scripts/setup-deps --tests installs kubernetes-client)"
  exit 77
fi
if ! "$python" -c 'import yaml' 2>/dev/null; then
  echo "SKIP: python3-yaml not found (scripts/setup-deps --tests installs it)"
  exit 77
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

echo "== kubectl kustomize $dir"
kubectl kustomize "$dir" >"$scratch/set.yaml"
grep '^kind:' "$scratch/set.yaml" | sort | uniq -c

"$python" - "$scratch/set.yaml" "$scratch/config.json" <<'EOF'
import json
import sys

import yaml

objects = [o for o in yaml.safe_load_all(open(sys.argv[1])) if o]
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def one(kind, predicate=lambda o: True):
    found = [o for o in objects if o["kind"] == kind and predicate(o)]
    check(len(found) == 1, f"one {kind}")
    return found[0] if found else {}


config_map = one("ConfigMap")
config_text = config_map.get("data", {}).get("config.json", "")
open(sys.argv[2], "w").write(config_text)
config = json.loads(config_text) if config_text else {}
port = config.get("port", 39390)
metrics_port = config.get("metrics_port", 0)
grace = config.get("stop_grace_seconds", 0)
check(metrics_port != 0, "the configuration opens the metrics listener")
check(config.get("metrics_address") == "0.0.0.0", "the metrics listener takes the kubelet's probes (0.0.0.0)")

stateful = one("StatefulSet")
pod = stateful.get("spec", {}).get("template", {})
pod_labels = pod.get("metadata", {}).get("labels", {})
pod_spec = pod.get("spec", {})
check(stateful.get("spec", {}).get("replicas") == 1, "one replica: a stage is one process")
check(stateful["spec"]["selector"]["matchLabels"].items() <= pod_labels.items(), "the StatefulSet selects its pod")
containers = pod_spec.get("containers", [])
check(len(containers) == 1, "one container")
container = containers[0] if containers else {}
ports = {(p["name"]): p for p in container.get("ports", [])}
check(ports.get("game-tcp", {}).get("containerPort") == port and ports["game-tcp"].get("protocol", "TCP") == "TCP",
      f"game-tcp is the configured port {port}")
check(ports.get("game-udp", {}).get("containerPort") == port and ports["game-udp"].get("protocol") == "UDP",
      f"game-udp is the configured port {port}")
check(ports.get("metrics", {}).get("containerPort") == metrics_port, f"metrics is the configured port {metrics_port}")
for probe, path in (("startupProbe", "/livez"), ("livenessProbe", "/livez"), ("readinessProbe", "/readyz")):
    get = container.get(probe, {}).get("httpGet", {})
    check(get.get("path") == path and get.get("port") == "metrics", f"{probe} asks {path} on the metrics port")
period = pod_spec.get("terminationGracePeriodSeconds", 30)
check(period >= grace + 5, f"terminationGracePeriodSeconds {period} covers stop_grace_seconds {grace} and the teardown")
check(pod_spec.get("securityContext", {}).get("runAsUser") == 10001, "the pod runs as the image's user 10001")
mounts = {m["mountPath"]: m["name"] for m in container.get("volumeMounts", [])}
volumes = {v["name"]: v for v in pod_spec.get("volumes", [])}
claims = [c["metadata"]["name"] for c in stateful["spec"].get("volumeClaimTemplates", [])]
check(volumes.get(mounts.get("/etc/kavora"), {}).get("configMap", {}).get("name") == config_map["metadata"]["name"],
      "the ConfigMap is mounted at /etc/kavora")
check(any(i.get("path") == "config.json" for i in volumes.get(mounts.get("/etc/kavora"), {}).get("configMap", {}).get("items", [])),
      "as config.json")
check(container.get("args", [])[-2:] == ["--config", "/etc/kavora/config.json"], "the server reads that file")
check(mounts.get("/var/lib/kavora") in claims, "the state volume is a claim of the StatefulSet at /var/lib/kavora")

game = one("Service", lambda o: o["spec"].get("type") in ("LoadBalancer", "NodePort"))
service_ports = game.get("spec", {}).get("ports", [])
check(sorted(p.get("protocol", "TCP") for p in service_ports) == ["TCP", "UDP"], "the Service carries TCP and UDP")
check({p["port"] for p in service_ports} == {port}, f"on the one port {port}")
check(all(p.get("targetPort") in ports and ports[p["targetPort"]].get("protocol", "TCP") == p.get("protocol", "TCP")
          for p in service_ports), "each to the container port of its protocol")
check(game.get("spec", {}).get("externalTrafficPolicy") == "Local", "clients keep their own addresses")
for service in (o for o in objects if o["kind"] == "Service"):
    check(service["spec"]["selector"].items() <= pod_labels.items(), f"Service {service['metadata']['name']} finds the pod")
headless = one("Service", lambda o: o["spec"].get("clusterIP") == "None")
check(stateful["spec"].get("serviceName") == headless.get("metadata", {}).get("name"), "serviceName is the headless Service")
sys.exit(1 if failures else 0)
EOF

echo "== kavora-server --check-config (the ConfigMap's config.json)"
"$server" --config "$scratch/config.json" --check-config
echo "manifest checks passed"
