#!/bin/sh
# Puts halvornd in place on a Linux computer without a package manager, and says what it did.
# Run it as root from the unpacked folder:
#   ./install.sh [--prefix DIR] [--root DIR] [--no-start]
#   ./install.sh --uninstall [--prefix DIR] [--root DIR]
# --prefix   where the files go (default /usr/local): DIR/bin/halvornd, halvornd-run and
#            halvornctl, DIR/share/halvornd/ (halvornctl's modules, the list of what was
#            installed), DIR/share/doc/halvornd/ (README, licences).
# --root     a folder that stands for / (an image being prepared): everything goes below it,
#            nothing is started.
# --no-start where systemd runs: install and enable the unit, but do not (re)start it now.
# Where systemd is the init system (of the image, with --root), the unit goes to
# /etc/systemd/system/halvornd.service, pointed at DIR/bin/halvornd, and is enabled and
# started. Elsewhere halvornd-run starts the daemon; the script says how.
# Plain POSIX sh: dash, BusyBox sh and bash run it.
set -eu

prefix=/usr/local
root=""
start=yes
action=install
while [ $# -gt 0 ]; do
    case "$1" in
    --prefix) prefix="${2:?--prefix needs a directory}"; shift 2 ;;
    --root) root="${2:?--root needs a directory}"; shift 2 ;;
    --no-start) start=""; shift ;;
    --uninstall) action=uninstall; shift ;;
    -h | --help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "install.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
case "$prefix" in
/*) prefix="${prefix%/}" ;;
*) echo "install.sh: --prefix needs an absolute path" >&2; exit 2 ;;
esac
if [ -n "$root" ]; then
    root="$(cd "$root" && pwd)"
    start=""
fi
here="$(cd "$(dirname "$0")" && pwd)"
manifest="$prefix/share/halvornd/installed-files"
unit=/etc/systemd/system/halvornd.service

say() { echo "install.sh: $*"; }

# systemd as the init system: running here, or present in the image being prepared.
systemd_runs() { [ -z "$root" ] && [ -d /run/systemd/system ]; }
uses_systemd() {
    if [ -n "$root" ]; then
        [ -d "$root/etc/systemd/system" ]
    else
        systemd_runs
    fi
}

if [ "$action" = uninstall ]; then
    [ -f "$root$manifest" ] || { echo "install.sh: nothing installed under $prefix (no $manifest)" >&2; exit 1; }
    if systemd_runs && [ -f "$unit" ]; then
        systemctl disable --now halvornd.service >/dev/null 2>&1 || true
        say "stopped and disabled halvornd.service"
    fi
    while read -r path; do
        rm -f "$root$path"
        say "removed $path"
    done < "$root$manifest"
    rm -f "$root$manifest"
    for folder in "$prefix/share/halvornd/halvorn/sensor" "$prefix/share/halvornd/halvorn" "$prefix/share/halvornd" \
                  "$prefix/share/doc/halvornd" /etc/systemd/system/multi-user.target.wants; do
        rmdir "$root$folder" 2>/dev/null || true
    done
    if systemd_runs; then
        systemctl daemon-reload
    fi
    say "kept the daemon's configuration, if any, in /var/lib/halvornd"
    exit 0
fi

installed=""
# put MODE SOURCE TARGET: one file, its folders made, recorded for --uninstall.
put() {
    mkdir -p "$root$(dirname "$3")"
    cp "$2" "$root$3.new"
    chmod "$1" "$root$3.new"
    mv -f "$root$3.new" "$root$3"  # a running daemon's binary is replaced, not overwritten
    installed="$installed$3
"
    say "installed $3"
}

put 0755 "$here/bin/halvornd" "$prefix/bin/halvornd"
put 0755 "$here/bin/halvornd-run" "$prefix/bin/halvornd-run"
modules="$(cd "$here/share/halvornd" && find . -type f | sort)"
while read -r file; do
    file="${file#./}"
    mode=0644
    [ "$file" != halvornctl ] || mode=0755
    put "$mode" "$here/share/halvornd/$file" "$prefix/share/halvornd/$file"
done <<EOF
$modules
EOF
# halvornctl finds its modules beside itself, through the link.
ln -sfn ../share/halvornd/halvornctl "$root$prefix/bin/halvornctl"
installed="$installed$prefix/bin/halvornctl
"
say "linked $prefix/bin/halvornctl to $prefix/share/halvornd/halvornctl"
for doc in "$here/README.md" "$here"/licences/*; do
    put 0644 "$doc" "$prefix/share/doc/halvornd/$(basename "$doc")"
done

# halvornctl names /usr/bin/python3; a Python 3 elsewhere is named instead.
if [ -n "$root" ]; then
    python="$(PATH="$root/usr/local/bin:$root/usr/bin:$root/bin" command -v python3 2>/dev/null || true)"
    python="${python#"$root"}"
else
    python="$(command -v python3 2>/dev/null || true)"
fi
if [ -z "$python" ]; then
    say "no python3 found: halvornctl needs Python 3; the daemon, its web console and any XML-RPC client do not"
elif [ "$python" != /usr/bin/python3 ]; then
    sed -i "1s|.*|#!$python|" "$root$prefix/share/halvornd/halvornctl"
    say "halvornctl runs with $python"
fi

if uses_systemd; then
    mkdir -p "$root$(dirname "$unit")"
    sed -e "s|/usr/bin/halvornd|$prefix/bin/halvornd|g" \
        -e "s|file:/usr/share/doc/halvornd/|file:$prefix/share/doc/halvornd/|g" \
        "$here/systemd/halvornd.service" > "$root$unit"
    chmod 0644 "$root$unit"
    installed="$installed$unit
"
    say "installed $unit (ExecStart=$prefix/bin/halvornd --quiet --state-dir /var/lib/halvornd)"
fi

# In an image, enabled as systemctl enable would: a link in the target's wants folder.
wanted=/etc/systemd/system/multi-user.target.wants/halvornd.service
if uses_systemd && [ -n "$root" ]; then
    mkdir -p "$root$(dirname "$wanted")"
    ln -sfn ../halvornd.service "$root$wanted"
    installed="$installed$wanted
"
    say "enabled halvornd.service in the image (multi-user.target)"
fi

mkdir -p "$root$(dirname "$manifest")"
printf '%s' "$installed" > "$root$manifest"
say "listed what was installed in $manifest (for ./install.sh --uninstall)"

if uses_systemd; then
    [ -z "$root" ] || exit 0
    version="$(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
    if [ -n "$version" ] && [ "$version" -lt 235 ]; then
        say "warning: systemd $version is older than 235: the unit's DynamicUser= and StateDirectory= are not"
        say "  understood, so the daemon runs as root and cannot keep its configuration; halvornd-run can run it instead"
    fi
    systemctl daemon-reload
    systemctl enable halvornd.service >/dev/null 2>&1
    say "enabled halvornd.service"
    if [ -n "$start" ]; then
        systemctl restart halvornd.service
        say "started halvornd.service: systemctl status halvornd; journalctl -u halvornd"
    else
        say "not started (--no-start): systemctl restart halvornd"
    fi
else
    say "no systemd: start the daemon with $prefix/bin/halvornd-run from the system's start-up, e.g."
    say "  inittab:  hv:2345:respawn:$prefix/bin/halvornd-run >>/var/log/halvornd.log 2>&1"
    say "  rc.local: $prefix/bin/halvornd-run >>/var/log/halvornd.log 2>&1 &"
    say "  it keeps the configuration in /var/lib/halvornd and starts the daemon again when it ends"
fi
