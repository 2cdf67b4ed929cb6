#!/bin/sh
# Puts in place the Debian or Ubuntu packages the pinned browser loads at
# start, and the fonts it needs to draw text. Failure messages go to standard
# error, success messages to standard output, apt-get's own output to
# standard error.
set -eu
PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
export PATH

if [ "$(uname -s)" != "Linux" ]; then
  echo "Browser libraries are installed on Linux hosts only" >&2
  exit 1
fi
if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1; then
  echo "Automatic browser setup supports Debian and Ubuntu. Install the libraries Chrome needs with your package manager: NSS, NSPR, ATK, AT-SPI, CUPS, D-Bus, GLib, Cairo, Pango, ALSA, GBM, libxkbcommon, the X11 client libraries (X11, xcb, Xcomposite, Xdamage, Xext, Xfixes, Xrandr) and at least one font." >&2
  exit 1
fi

# One requirement a line: any of its packages will do. Where a package was
# renamed for the 64-bit time change, the newer name comes first.
required='libasound2t64 libasound2
libatk-bridge2.0-0t64 libatk-bridge2.0-0
libatk1.0-0t64 libatk1.0-0
libatspi2.0-0t64 libatspi2.0-0
libcairo2
libcups2t64 libcups2
libdbus-1-3
libexpat1
libgbm1
libglib2.0-0t64 libglib2.0-0
libnspr4
libnss3
libpango-1.0-0
libudev1
libx11-6
libxcb1
libxcomposite1
libxdamage1
libxext6
libxfixes3
libxkbcommon0
libxrandr2
fonts-liberation'
# Wider script coverage and emoji.
optional='fonts-dejavu-core
fonts-noto-color-emoji
fonts-wqy-zenhei'

# Succeeds when one of the packages named in $1 is installed.
any_installed() {
  for name in $1; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)" = "installed" ]; then
      return 0
    fi
  done
  return 1
}

# The lines of $1 that no installed package meets.
missing_lines() {
  printf '%s\n' "$1" | while IFS= read -r line; do
    [ -n "$line" ] || continue
    any_installed "$line" || printf '%s\n' "$line"
  done
}

# The first package of the line $1 that apt knows.
known_name() {
  for name in $1; do
    if apt-cache show "$name" >/dev/null 2>&1; then
      printf '%s\n' "$name"
      return 0
    fi
  done
  return 1
}

# One package for each line of $2, space-separated: the first that apt knows;
# for a line apt knows none of, its first name when $1 is "hint", else none.
pick_names() {
  printf '%s\n' "$2" | while IFS= read -r line; do
    [ -n "$line" ] || continue
    if ! known_name "$line"; then
      if [ "$1" = "hint" ]; then printf '%s\n' "${line%% *}"; fi
    fi
  done | tr '\n' ' ' | sed 's/ *$//'
}

missing_required=$(missing_lines "$required")
missing_optional=$(missing_lines "$optional")
if [ -z "$missing_required" ] && [ -z "$missing_optional" ]; then
  echo "Browser libraries are already installed"
  exit 0
fi

if [ "$(id -u)" = "0" ]; then
  as_root=""
elif sudo -n true >/dev/null 2>&1; then
  as_root="sudo -n"
else
  hint=$(pick_names hint "$missing_required
$missing_optional")
  echo "Installing the browser's system libraries needs root or passwordless sudo. Ask an administrator to run: sudo apt-get install ${hint}" >&2
  if [ -n "$missing_required" ]; then exit 1; fi
  exit 0
fi

apt() {
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=180 "$@" >&2
}

if ! apt update; then
  echo "apt-get update failed; installing from the package lists already on this host" >&2
fi

packages=$(pick_names known "$missing_required")
if [ -n "$packages" ]; then
  # A failure here ends the script with apt-get's exit status.
  apt install -y --no-install-recommends $packages
fi
extras=$(pick_names known "$missing_optional")
if [ -n "$extras" ]; then
  if ! apt install -y --no-install-recommends $extras; then
    echo "Optional fonts were not installed: ${extras}" >&2
  fi
fi

left=$(missing_lines "$required")
if [ -n "$left" ]; then
  echo "apt could not install: $(pick_names hint "$left")" >&2
  exit 1
fi
echo "Browser libraries installed"
