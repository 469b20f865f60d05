#!/usr/bin/env bash
# Installs the Debian packages the project needs, and fetches the web console's plotting
# library from the npm registry (third_party/). Idempotent and quiet when everything is there
# already.
#   scripts/setup.sh            the packages of scripts/packages/base.txt
#   scripts/setup.sh GROUP...   those and the ones of scripts/packages/GROUP.txt
# A package list may name multiarch packages (name:arm64); their architecture is added first.
set -euo pipefail
lists="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/packages"

packages=()
for group in base "$@"; do
  while read -r line; do
    line="${line%%#*}"
    line="${line//[[:space:]]/}"
    [ -n "$line" ] && packages+=("$line")
  done < "$lists/$group.txt"
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

for p in "${packages[@]}"; do
  case "$p" in
    *:*)
      arch="${p##*:}"
      if ! dpkg --print-foreign-architectures | grep -qx "$arch" && [ "$arch" != "$(dpkg --print-architecture)" ]; then
        "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
      fi ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
  # prometheus is installed for its promtool; the server it brings is not wanted running.
  if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl disable --now prometheus prometheus-node-exporter >/dev/null 2>&1 || true
  fi
fi

# The web console's plotting library, at the version third_party/package-lock.json pins and
# checked against the hash recorded there; the build embeds it into the daemon. npm comes with
# the machine's Node.js, or from Debian where that has none.
root="$(cd "$lists/../.." && pwd)"
pinned="$(sed -n 's/.*"uplot": *"\([^"]*\)".*/\1/p' "$root/third_party/package.json")"
fetched="$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$root/third_party/node_modules/uplot/package.json" 2>/dev/null || true)"
if [ "$fetched" != "$pinned" ]; then
  if ! command -v npm >/dev/null; then
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq npm >/dev/null
  fi
  echo "Fetching uPlot $pinned for the web console (npm)"
  (cd "$root/third_party" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
