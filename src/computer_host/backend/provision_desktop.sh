#!/bin/sh
# Installs the desktop tools of the computer host on a Debian-family system,
# as root or through passwordless sudo (never a password prompt).
set -eu
if [ "$(uname -s)" != "Linux" ]; then
  echo "Desktop provisioning requires Linux" >&2
  exit 1
fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "Automatic provisioning supports Debian/Ubuntu. Install TigerVNC, Openbox, dbus-x11, xauth and ffmpeg with your package manager." >&2
  exit 1
fi
packages="tigervnc-standalone-server openbox dbus-x11 xauth x11-xserver-utils ffmpeg xterm fonts-dejavu-core at-spi2-core curl ca-certificates"
if [ "$(id -u)" = "0" ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $packages
else
  if ! sudo -n true 2>/dev/null; then
    echo "Installing the desktop tools needs root or passwordless sudo. Ask an administrator to run: sudo apt-get install tigervnc-standalone-server openbox dbus-x11 xauth x11-xserver-utils ffmpeg xterm" >&2
    exit 1
  fi
  sudo -n apt-get update
  sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $packages
fi
