#!/usr/bin/env bash
# quillmoret dev CLI, system script (version __QUILLMORET_CLI_VERSION__).
#
# The system-wide `dev` command line. It drives the Quillmoret.dev app over
# the app's Unix socket (one JSON request line, one JSON response line) and
# finds a running app through its instance registry. On a development host
# the dev program stages this file and sets QUILLMORET_DEV_RPC_TRANSPORT; every
# request then goes through `<program> dev-rpc-stdio` to the daemon, which
# relays it to the Mac that owns the calling terminal.
#
# python3 does the JSON, the socket I/O and the tables (the helper program
# below); values always reach it as arguments or environment, never as part
# of its source text.

set -euo pipefail

# Kept open for the whole run: the helper program at the end of this file is
# read through it, so a refresh that replaces the file mid-run changes nothing.
exec {SELF_FD}<"${BASH_SOURCE[0]}" || {
  printf 'error: the dev CLI cannot read its own file\n' >&2
  exit 2
}

CLI_VERSION="__QUILLMORET_CLI_VERSION__"
# An unstamped copy (run straight from the source tree) calls itself "dev".
case "$CLI_VERSION" in
  "__QUILLMORET_"*) CLI_VERSION="dev" ;;
esac

DEV_USER_HOME="${HOME-}"
if [[ -z "$DEV_USER_HOME" ]] && command -v python3 >/dev/null 2>&1; then
  DEV_USER_HOME="$(python3 -I -S -c 'import os, pwd; print(pwd.getpwuid(os.getuid()).pw_dir)' 2>/dev/null || true)"
fi
REGISTRY_DIR="${QUILLMORET_INSTANCE_REGISTRY_DIR:-$DEV_USER_HOME/Library/Application Support/Quillmoret.dev/instances}"
TIMEOUT_SECONDS=5
INSTANCE_FILTER=""
JSON_OUTPUT=0
QUIET=0
CWD_HINT=""
FOCUS_REQUESTED=false
RESOLVED_SOCKET=""
RESOLVED_PID=""
RESOLVED_BUNDLE_PATH=""
REMOTE_RPC_TRANSPORT=""
if [[ -n "${QUILLMORET_DEV_RPC_TRANSPORT-}" && -f "$QUILLMORET_DEV_RPC_TRANSPORT" && -x "$QUILLMORET_DEV_RPC_TRANSPORT" ]]; then
  REMOTE_RPC_TRANSPORT="$QUILLMORET_DEV_RPC_TRANSPORT"
fi
REMOTE_SOCKET_SENTINEL="quillmoret-remote-relay"
# Set when the command line named an instance-independent word, so the
# request helper resolves the instance itself (one python3 per request).
LAZY_INSTANCE=0
README_URL="https://github.com/quillmoret/quillmoret-dev-server#readme"

# Temporary files of this run, removed on exit.
TEMP_FILES=()
cleanup_temp_files() {
  if ((${#TEMP_FILES[@]})); then rm -f -- "${TEMP_FILES[@]}" 2>/dev/null || true; fi
}
trap cleanup_temp_files EXIT

make_temp_file() {
  local path
  path="$(mktemp "${TMPDIR:-/tmp}/quillmoret-dev.XXXXXX")" || {
    printf 'error: cannot create a temporary file\n' >&2
    exit 1
  }
  TEMP_FILES+=("$path")
  printf '%s' "$path"
}

# The helper program (python3) sits at the end of this file, past the final
# exit, so bash never reads it. Sub-commands: resolve, ping, params, call,
# print, text, instances, check-settled, uuid; state comes in through DEVCLI_*
# variables. This loader reads it through the descriptor opened above and keeps
# its compiled form in the user's cache folder, so a request pays for neither
# bash reading the program nor python3 compiling it.
PY_BOOT='import marshal, os, sys


def fail(text):
    sys.stderr.write("error: the dev CLI cannot load its helper program: %s\n" % text)
    sys.exit(2)


def script_bytes():
    try:
        fd = int(os.environ.pop("DEVCLI_SELF_FD", ""))
        size = os.fstat(fd).st_size
        data = bytearray()
        while len(data) < size:
            chunk = os.pread(fd, size - len(data), len(data))
            if not chunk:
                break
            data += chunk
        return bytes(data)
    except (ValueError, OSError) as exc:
        fail(str(exc))


def helper_source(data):
    begin = data.find(b"\n: <<\x27PYTHON\x27\n")
    end = data.rfind(b"\nPYTHON\n")
    if begin < 0 or end <= begin:
        fail("it is missing from the script")
    return data[begin + 14:end + 1]


def private(info, kind):
    return (info.st_mode & 0o170000) == kind and info.st_uid == os.getuid() and not info.st_mode & 0o022


def cache_folder():
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not base.startswith("/"):
        home = os.environ.get("HOME", "")
        base = os.path.join(home, ".cache") if home.startswith("/") else ""
    if not base:
        return None
    folder = os.path.join(base, "quillmoret-dev-cli")
    try:
        os.makedirs(folder, 0o700, exist_ok=True)
        return folder if private(os.lstat(folder), 0o040000) else None
    except OSError:
        return None


def cached_code(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if not private(os.fstat(fd), 0o100000):
            return None
        with os.fdopen(fd, "rb", closefd=False) as f:
            return marshal.loads(f.read())
    except (OSError, ValueError, EOFError, TypeError):
        return None
    finally:
        os.close(fd)


def save_code(folder, name, code):
    temp = os.path.join(folder, ".%s.%d" % (name, os.getpid()))
    try:
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError:
        return
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(marshal.dumps(code))
        os.replace(temp, os.path.join(folder, name))
    except OSError:
        try:
            os.unlink(temp)
        except OSError:
            pass
        return
    # Compiled forms of other versions are dropped once this one is saved.
    for other in os.listdir(folder):
        if other.startswith("helper-") and other != name:
            try:
                os.unlink(os.path.join(folder, other))
            except OSError:
                pass


def helper_code():
    source = helper_source(script_bytes())
    folder = cache_folder()
    name = None
    if folder:
        import zlib
        name = "helper-%x-%08x-%d.bin" % (sys.hexversion, zlib.crc32(source), len(source))
        code = cached_code(os.path.join(folder, name))
        if code is not None:
            return code
    code = compile(source, "dev-helper", "exec")
    if name:
        save_code(folder, name, code)
    return code


exec(helper_code(), {"__name__": "__main__", "__builtins__": __builtins__})
'

require_python3() {
  if ! command -v python3 >/dev/null 2>&1; then
    printf 'error: python3 is required for the system-wide dev CLI\n' >&2
    exit 2
  fi
}

# Runs the helper with this run's state.
py() {
  DEVCLI_REGISTRY="$REGISTRY_DIR" DEVCLI_TIMEOUT="$TIMEOUT_SECONDS" DEVCLI_INSTANCE="$INSTANCE_FILTER" \
    DEVCLI_JSON="$JSON_OUTPUT" DEVCLI_CWD="$CWD_HINT" DEVCLI_FOCUS="$FOCUS_REQUESTED" \
    DEVCLI_SOCKET="$RESOLVED_SOCKET" DEVCLI_TRANSPORT="$REMOTE_RPC_TRANSPORT" \
    DEVCLI_SELF_FD="$SELF_FD" python3 -I -S -c "$PY_BOOT" "$@"
}

# socket_send <socket> <request line>: prints the response line.
socket_send() {
  printf '%s\n' "$2" | RESOLVED_SOCKET="$1" py send
}

# rpc <socket> <method> [params json]: sends one request, prints the response line.
rpc() {
  local sock="$1" method="$2" params="${3-}"
  [[ -n "$params" ]] || params="{}"
  local saved="$RESOLVED_SOCKET"
  RESOLVED_SOCKET="$sock"
  DEVCLI_RAW_PARAMS="$params" py call "$method" raw
  RESOLVED_SOCKET="$saved"
}

# request <method> <printer> [key=value...]: builds the parameters with
# make_params, sends them to the resolved instance (resolving it first when
# the command left that to this step) and prints the answer.
request() {
  local method="$1" printer="$2"
  shift 2
  py call "$method" "$printer" "$@"
}

ping_socket() {
  [[ "$1" == "$REMOTE_SOCKET_SENTINEL" ]] && return 0
  py ping "$1"
}

make_params() { py params "$@"; }

print_response() { py print "table:${1-}"; }
print_text_field() { py print "text:$1"; }

resolve_abs_path() {
  local path="$1" abs
  if [[ "$path" == "~" || "$path" == "~/"* ]]; then path="$DEV_USER_HOME${path#\~}"; fi
  if [[ -d "$path" ]] && abs="$(CDPATH='' cd -- "$path" 2>/dev/null && pwd)"; then
    printf '%s' "$abs"
  else
    printf '%s' "$1"
  fi
}

resolve_instance() {
  if [[ -n "$REMOTE_RPC_TRANSPORT" && -z "$INSTANCE_FILTER" ]]; then
    RESOLVED_SOCKET="$REMOTE_SOCKET_SENTINEL"
    RESOLVED_PID=""
    RESOLVED_BUNDLE_PATH=""
    return 0
  fi
  local fields=()
  local field
  while IFS= read -r -d '' field; do fields+=("$field"); done < <(RESOLVED_SOCKET="" py resolve || printf 'status:%s\0' "$?")
  if ((${#fields[@]} == 1)) && [[ "${fields[0]}" == status:* ]]; then exit "${fields[0]#status:}"; fi
  if ((${#fields[@]} != 3)); then exit 4; fi
  RESOLVED_SOCKET="${fields[0]}"
  RESOLVED_PID="${fields[1]}"
  RESOLVED_BUNDLE_PATH="${fields[2]}"
}

# True when the self-refresh cannot act whatever instance is chosen, so the
# instance may be resolved inside the request itself.
refresh_cannot_act() {
  [[ "$CLI_VERSION" == "dev" ]] && return 0
  [[ -n "$REMOTE_RPC_TRANSPORT" && -z "$INSTANCE_FILTER" ]] && return 0
  local app_version="${QUILLMORET_APP_VERSION-}"
  if [[ -z "$app_version" ]]; then
    [[ -x /usr/libexec/PlistBuddy ]] && return 1
    return 0
  fi
  [[ "$app_version" == "$CLI_VERSION" ]] && return 0
  local stamp="${TMPDIR:-/tmp}"
  stamp="${stamp%/}/quillmoret-dev-cli-skew-$CLI_VERSION-$app_version"
  [[ -e "$stamp" || -L "$stamp" ]]
}

# resolve_instance + refresh_cli_if_outdated for one-request commands; when
# the refresh cannot act, the request resolves the instance itself.
prepare_instance() {
  if refresh_cannot_act; then
    resolve_lazily
    return 0
  fi
  resolve_instance
  refresh_cli_if_outdated
}

# resolve_instance for commands that send one request: the request itself
# resolves the instance unless the transport carries it.
resolve_lazily() {
  if [[ -n "$REMOTE_RPC_TRANSPORT" && -z "$INSTANCE_FILTER" ]]; then resolve_instance; fi
}

# The running script's path with symbolic links resolved.
own_script_path() {
  local path="${BASH_SOURCE[${#BASH_SOURCE[@]}-1]}" dir target hops=0
  while [[ -L "$path" ]]; do
    ((hops++ < 40)) || return 1
    target="$(readlink -- "$path")" || return 1
    if [[ "$target" == /* ]]; then path="$target"; else path="$(dirname -- "$path")/$target"; fi
  done
  [[ -f "$path" ]] || return 1
  dir="$(CDPATH='' cd -P -- "$(dirname -- "$path")" 2>/dev/null && pwd)" || return 1
  printf '%s/%s' "$dir" "$(basename -- "$path")"
}

refresh_note() {
  ((QUIET)) || printf '%s\n' "$@" >&2
}

refresh_cli_if_outdated() {
  [[ "$CLI_VERSION" == "dev" || "$RESOLVED_SOCKET" == "$REMOTE_SOCKET_SENTINEL" ]] && return 0
  local bundle="${QUILLMORET_APP_BUNDLE_PATH:-$RESOLVED_BUNDLE_PATH}"
  local app_version="${QUILLMORET_APP_VERSION-}"
  if [[ -z "$app_version" && -n "$bundle" && -x /usr/libexec/PlistBuddy && -f "$bundle/Contents/Info.plist" ]]; then
    app_version="$(/usr/libexec/PlistBuddy -c 'Print :CFBundleShortVersionString' "$bundle/Contents/Info.plist" 2>/dev/null || true)"
  fi
  [[ -z "$app_version" || "$app_version" == "$CLI_VERSION" ]] && return 0
  # The version names a file and is written into the new copy: plain versions only.
  [[ "$app_version" =~ ^[0-9A-Za-z._+-]+$ ]] || return 0
  local tmpdir="${TMPDIR:-/tmp}"
  tmpdir="${tmpdir%/}"
  local stamp="$tmpdir/quillmoret-dev-cli-skew-$CLI_VERSION-$app_version"
  [[ -e "$stamp" || -L "$stamp" ]] && return 0
  # Created exclusively: a hard link fails on any name that already exists.
  local mark
  mark="$(mktemp "$tmpdir/.quillmoret-dev-cli-stamp.XXXXXX" 2>/dev/null)" || return 0
  if ! ln -- "$mark" "$stamp" 2>/dev/null; then
    rm -f -- "$mark"
    return 0
  fi
  rm -f -- "$mark"

  local mismatch="note: the installed dev CLI (v$CLI_VERSION) does not match Quillmoret.dev (v$app_version)"
  local how="note: run Quillmoret → Command Line Integration… to update it."
  local self source="$bundle/Contents/Resources/dev-system.bash"
  if ! self="$(own_script_path)"; then
    refresh_note "$mismatch: its own path could not be resolved." "$how"
    return 0
  fi
  if [[ -z "$bundle" || ! -f "$source" || ! -r "$source" ]]; then
    refresh_note "$mismatch: that build ships no replacement to copy." "$how"
    return 0
  fi
  local dir update
  dir="$(dirname -- "$self")"
  if [[ ! -w "$dir" ]] || ! update="$(mktemp "$dir/.dev-cli-update.XXXXXX" 2>/dev/null)"; then
    refresh_note "$mismatch: $self is not writable." "$how"
    return 0
  fi
  TEMP_FILES+=("$update")
  local placeholder="__QUILLMORET_""CLI_VERSION__"
  if sed "s/$placeholder/$app_version/g" "$source" >"$update" && chmod 755 "$update" && mv -f -- "$update" "$self"; then
    refresh_note "note: updated $self to v$app_version (was v$CLI_VERSION)."
  else
    refresh_note "$mismatch: $self is not writable." "$how"
  fi
}

delegate_to_remote_session_cli() {
  [[ -z "$REMOTE_RPC_TRANSPORT" && -z "$INSTANCE_FILTER" && "${QUILLMORET_REMOTE-}" == "1" ]] || return 0
  local managed="$DEV_USER_HOME/.quillmoret/bin/dev"
  [[ -f "$managed" && -x "$managed" ]] || return 0
  local self real
  self="$(own_script_path 2>/dev/null || true)"
  real="$(CDPATH='' cd -P -- "$(dirname -- "$managed")" 2>/dev/null && pwd)/$(basename -- "$managed")"
  if [[ -L "$managed" ]]; then
    real="$(readlink -f -- "$managed" 2>/dev/null || printf '%s' "$real")"
  fi
  [[ -n "$self" && "$real" == "$self" ]] && return 0
  if [[ -n "${QUILLMORET_SOCKET_PATH-}" ]] && py live-socket "$QUILLMORET_SOCKET_PATH"; then return 0; fi
  exec {SELF_FD}<&-
  exec "$managed" "$@"
}

# Global flags; sets COMMAND_ARGS to the rest.
COMMAND_ARGS=()
parse_global_flags() {
  while (($#)); do
    case "$1" in
      --instance)
        (($# >= 2)) || { printf 'error: --instance requires a value\n' >&2; exit 2; }
        INSTANCE_FILTER="$2"; shift 2 ;;
      --instance=*)
        INSTANCE_FILTER="${1#*=}"
        [[ -n "$INSTANCE_FILTER" ]] || { printf 'error: --instance requires a value\n' >&2; exit 2; }
        shift ;;
      --json) JSON_OUTPUT=1; shift ;;
      --focus) FOCUS_REQUESTED=true; shift ;;
      -q | --quiet) QUIET=1; shift ;;
      --cwd)
        (($# >= 2)) || { printf 'error: --cwd requires a value\n' >&2; exit 2; }
        CWD_HINT="$2"; shift 2 ;;
      --cwd=*)
        CWD_HINT="${1#*=}"
        [[ -n "$CWD_HINT" ]] || { printf 'error: --cwd requires a value\n' >&2; exit 2; }
        shift ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  COMMAND_ARGS=("$@")
}

# Option values: `--x v` or `--x=v`. Sets OPT_VALUE and OPT_SHIFT; a value
# option given as the last word ends the run through the shell's own error.
optval() {
  if [[ "$1" == --*=* ]]; then
    OPT_VALUE="${1#*=}"
    OPT_SHIFT=1
  else
    local need="${OPT_NEED:-$1 needs a value}"
    OPT_VALUE="${2?$need}"
    OPT_SHIFT=2
  fi
}

# `--key value` or `--key=value` of the families that take any option: sets
# OPT_KEY (dashes turned into underscores), OPT_VALUE and OPT_SHIFT.
key_value_option() {
  if [[ "$1" == *=* ]]; then
    OPT_KEY="${1%%=*}"
    OPT_VALUE="${1#*=}"
    OPT_SHIFT=1
  else
    OPT_KEY="$1"
    if (($# < 2)); then printf 'error: --%s needs a value\n' "${OPT_KEY#--}" >&2; exit 2; fi
    OPT_VALUE="$2"
    OPT_SHIFT=2
  fi
  OPT_KEY="${OPT_KEY#--}"
  OPT_KEY="${OPT_KEY//-/_}"
}

# fill_positional <n> <n keys...> <words...>: the words fill the keys in
# order as text pairs, the last key taking the rest joined by blanks.
fill_positional() {
  local count="$1"
  shift
  local -a keys=("${@:1:count}")
  shift "$count"
  local i
  for ((i = 0; i < count && i < $#; i++)); do
    if ((i == count - 1)); then
      local -a rest=("${@:i+1}")
      PAIRS+=("string:${keys[i]}=${rest[*]}")
    else
      PAIRS+=("string:${keys[i]}=${*:i+1:1}")
    fi
  done
}

# Canonical lower-case UUID of $1 into UUID_VALUE; false when it is none.
canonical_uuid() {
  local text="${1,,}"
  text="${text#urn:uuid:}"
  text="${text#\{}"
  text="${text%\}}"
  local hex="${text//-/}"
  [[ "$hex" =~ ^[0-9a-f]{32}$ ]] || return 1
  if [[ "$text" == *-* && ! "$text" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$ ]]; then return 1; fi
  UUID_VALUE="${hex:0:8}-${hex:8:4}-${hex:12:4}-${hex:16:4}-${hex:20:12}"
}

new_uuid() {
  local u=""
  if [[ -r /proc/sys/kernel/random/uuid ]]; then
    read -r u </proc/sys/kernel/random/uuid || true
  fi
  if [[ -z "$u" ]] && command -v uuidgen >/dev/null 2>&1; then u="$(uuidgen)"; fi
  if [[ -z "$u" ]]; then u="$(python3 -I -S -c 'import uuid; print(uuid.uuid4())')"; fi
  printf '%s' "${u,,}"
}

is_blank() { [[ -z "${1//[[:space:]]/}" ]]; }

# Reads a UTF-8 file into READ_TEXT; ends the run with status 2 and `prefix`
# plus the reason when it cannot be read.
read_text_file() {
  local path="$1" prefix="$2" content
  if [[ "$path" == "~" || "$path" == "~/"* ]]; then path="$DEV_USER_HOME${path#\~}"; fi
  if content="$(py read-text "$path")"; then
    READ_TEXT="${content%x}"
  else
    printf '%s%s\n' "$prefix" "$content" >&2
    exit 2
  fi
}

# --- agent commands -------------------------------------------------------------

usage_error() {
  printf 'error: %s\n' "$1" >&2
  if [[ -n "${2-}" ]]; then printf 'try: %s\n' "$2" >&2; fi
  exit 2
}

require_agent_control() {
  local answer
  answer="$(DEVCLI_RAW_PARAMS='{"action":"capabilities"}' py call agent.session.control raw)" || exit 1
  if ! printf '%s' "$answer" | py capable; then
    printf 'error: the running app does not support this agent CLI. Rebuild/update and relaunch Quillmoret before launching workers.\n' >&2
    exit 1
  fi
}

validate_agent_placement() {
  local surface="$1" interface="$2"
  case "$surface" in "" | editor | sidebar | utility) ;; *) usage_error "--surface must be editor, sidebar, or utility" ;; esac
  case "$interface" in "" | chat | terminal) ;; *) usage_error "--interface must be chat or terminal" ;; esac
}

# Adds string:key=value to PAIRS when the value is not empty.
add_text() { if [[ -n "$2" ]]; then PAIRS+=("string:$1=$2"); fi; }

print_create_help() {
  cat <<'EOF'
usage: dev create [<name> [<from_branch>]] [flags]
       dev create --prompt "<text>" [flags]
       dev create --prompt-file <path> [flags]
       dev agent create --prompt "<text>" [flags]
       dev agent create --prompt-file <path> [flags]

Without a prompt or an agent option, dev create only creates a worktree
(name, base revision, --label and --repo apply). With a prompt it launches an
agent in a new worktree, or in an existing one with --worktree.

Options:
  --prompt <text>          The task for the new agent
  --prompt-file <path>     Read the task from a UTF-8 file
  --agent <id>             Agent definition, display name or command (default: the app's default agent)
  --model <id>             Model (default: the agent's default)
  --thinking <level>       Thinking level (alias --thinking-level; default: the agent's default)
  --name <name>            Agent and worktree name (alias --branch; default: chosen by the app)
  --from <revision>        Base revision (alias --from-branch; default: the repository's default branch)
  --from-origin            Fetch the base from origin first
  --from-local             Use the local base revision (default)
  --label <name>           Sidebar label, created when missing
  --mode <mode>            worktree (default), local, container or cloud
  --run-mode <mode>        agent (default), agentAutoApprove or plan
  --repo <path>            Repository (default: the one of the current folder)
  --worktree <path>        Launch in an existing worktree (not with --name, --from or --mode)
  --surface <area>         editor (default), sidebar or utility
  --interface <kind>       chat or terminal (default: the agent's own)
  --request-id <uuid>      Stable launch identity (default: a new random UUID)
  --timeout <seconds>      Wait for the launch receipt, 1 to 3600 (default 120)
  --report-to <who>        parent, or an agent address, told when the new agent's turn ends
  --wait                   After launching, wait for the new agent's turn to end
  --wait-timeout <s>       How long --wait waits (implies --wait; default 1800)
  --focus                  Reveal the new agent

Run modes:
  agent                    Interactive: the agent asks before acting (default)
  agentAutoApprove         Approves its own actions; only for authorised unattended workers
  plan                     Plans without changing files

Result fields:
  session_id, surface, interface, worktree_path, request_id, launches;
  terminal_id only for terminal agents; status is launched, or needs_input
  with a message when the agent runs but has not confirmed its session.

After a timeout the launch may still be running. Run
  dev agent launch-status --request-id <the printed request_id>
and retry only with the same --request-id, so no second worker starts.
EOF
}

cmd_agent_create() {
  local allow_positional="$1"
  shift
  local prompt="" prompt_set=0 prompt_file="" agent="" model="" thinking="" name="" branch="" from=""
  local from_origin=false label="" label_set=0 mode="" run_mode="" repo="" worktree="" surface=""
  local interface="" request_id="" timeout="120" report_to="" wait=0 wait_timeout=1800 agent_option=0
  local positional=()
  while (($#)); do
    case "$1" in
      --prompt | --prompt=*) optval "$@"; prompt="$OPT_VALUE"; prompt_set=1; shift "$OPT_SHIFT" ;;
      --prompt-file | --prompt-file=*) optval "$@"; prompt_file="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --agent | --agent=*) optval "$@"; agent="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --model | --model=*) optval "$@"; model="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --thinking | --thinking=* | --thinking-level | --thinking-level=*)
        optval "$@"; thinking="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --name | --name=*) optval "$@"; name="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --branch | --branch=*) optval "$@"; branch="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --from | --from=* | --from-branch | --from-branch=*) optval "$@"; from="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --from-origin) from_origin=true; agent_option=1; shift ;;
      --from-local) from_origin=false; shift ;;
      --label | --label=*) optval "$@"; label="$OPT_VALUE"; label_set=1; shift "$OPT_SHIFT" ;;
      --mode | --mode=*) optval "$@"; mode="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --run-mode | --run-mode=*) optval "$@"; run_mode="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --repo | --repo=*) optval "$@"; repo="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --worktree | --worktree=*) optval "$@"; worktree="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --surface | --surface=*) optval "$@"; surface="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --interface | --interface=*) optval "$@"; interface="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --request-id | --request-id=*) OPT_NEED="--request-id needs a UUID" optval "$@"; request_id="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --timeout | --timeout=*) optval "$@"; timeout="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --report-to | --report-to=*) optval "$@"; report_to="$OPT_VALUE"; agent_option=1; shift "$OPT_SHIFT" ;;
      --wait) wait=1; agent_option=1; shift ;;
      --wait-timeout | --wait-timeout=*) optval "$@"; wait_timeout="$OPT_VALUE"; wait=1; agent_option=1; shift "$OPT_SHIFT" ;;
      --focus) FOCUS_REQUESTED=true; shift ;;
      -h | --help) print_create_help; exit 0 ;;
      *)
        if ((allow_positional)) && [[ "$1" != -* ]] && ((${#positional[@]} < 2)); then
          positional+=("$1")
          shift
        else
          if ((allow_positional)); then usage_error "unknown argument: $1" "dev create --help"; fi
          usage_error "unknown argument: $1" "dev agent create --help"
        fi
        ;;
    esac
  done
  if [[ -n "$name" && -n "$branch" && "$name" != "$branch" ]]; then
    usage_error "--name and --branch must match when both are provided"
  fi
  [[ -n "$name" ]] || name="$branch"
  if ((${#positional[@]} >= 1)); then
    if [[ -n "$name" && "$name" != "${positional[0]}" ]]; then usage_error "positional name and --name must match"; fi
    name="${positional[0]}"
  fi
  if ((${#positional[@]} >= 2)); then
    if [[ -n "$from" && "$from" != "${positional[1]}" ]]; then usage_error "positional base and --from must match"; fi
    from="${positional[1]}"
  fi
  if ((label_set)) && is_blank "$label"; then usage_error "--label requires a non-empty name"; fi
  local worktree_only=0
  if ((allow_positional && !prompt_set && agent_option == 0)) && [[ -z "$prompt_file" ]]; then worktree_only=1; fi
  if ((prompt_set)) && [[ -n "$prompt_file" ]]; then usage_error "choose --prompt or --prompt-file, not both"; fi
  if [[ -n "$prompt_file" ]]; then
    read_text_file "$prompt_file" "error: cannot read prompt file: "
    prompt="$READ_TEXT"
  fi
  if ((!worktree_only)) && is_blank "$prompt"; then
    usage_error "--prompt or --prompt-file must contain a task" "dev agent create --help"
  fi
  if [[ ! "$timeout" =~ ^[1-9][0-9]{0,3}$ ]] || ((10#$timeout > 3600)); then
    usage_error "--timeout must be an integer from 1 to 3600 seconds"
  fi
  case "$run_mode" in "" | agent | agentAutoApprove | plan) ;; *) usage_error "--run-mode must be agent, agentAutoApprove, or plan" ;; esac
  if ((wait)) && [[ ! "$wait_timeout" =~ ^[1-9][0-9]*$ ]]; then
    usage_error "dev agent wait needs --session <uuid> and a --timeout from 1 to 86400 seconds"
  fi
  [[ -z "$repo" ]] || repo="$(resolve_abs_path "$repo")"
  TIMEOUT_SECONDS="$timeout"

  PAIRS=()
  if ((worktree_only)); then
    add_text name "$name"
    add_text from_branch "$from"
    add_text label "$label"
    add_text repo_url "$repo"
    resolve_instance
    refresh_cli_if_outdated
    request worktree.create json "${PAIRS[@]}"
    return
  fi

  validate_agent_placement "$surface" "$interface"
  if [[ -n "$worktree" ]]; then
    if [[ -n "$name" || -n "$from" || -n "$mode" ]]; then usage_error "--worktree cannot be combined with name/from/mode"; fi
    worktree="$(resolve_abs_path "$worktree")"
  fi
  if [[ -n "$request_id" ]]; then
    canonical_uuid "$request_id" || usage_error "--request-id must be a UUID"
    request_id="$UUID_VALUE"
  else
    request_id="$(new_uuid)"
  fi
  PAIRS=("string:prompt=$prompt")
  add_text agent "$agent"
  add_text model "$model"
  add_text thinking "$thinking"
  add_text name "$name"
  add_text from_branch "$from"
  PAIRS+=("json:from_origin=$from_origin")
  add_text label "$label"
  add_text mode "$mode"
  add_text run_mode "$run_mode"
  add_text repo "$repo"
  add_text target_worktree_path "$worktree"
  PAIRS+=("string:surface=${surface:-editor}")
  add_text interface "$interface"
  PAIRS+=("string:request_id=$request_id")
  add_text report_to "$report_to"

  resolve_instance
  refresh_cli_if_outdated
  local saved_timeout="$TIMEOUT_SECONDS"
  TIMEOUT_SECONDS=5
  require_agent_control
  TIMEOUT_SECONDS="$saved_timeout"
  if ((!wait)); then
    request agent.create json "${PAIRS[@]}"
    return
  fi
  local answer session
  answer="$(request agent.create raw "${PAIRS[@]}")" || exit 1
  printf '%s\n' "$answer" | py print json
  session="$(printf '%s' "$answer" | py field session_id)"
  if [[ -z "$session" ]]; then
    printf 'error: the launch returned no session to wait for (queued until the Mac reconnects?)\n' >&2
    exit 1
  fi
  cmd_agent_wait --session "$session" --timeout "$wait_timeout"
}

print_agent_task_help() {
  cat <<'EOF'
usage: dev agent task [--session <uuid>] [flags] <prompt...>
       dev agent task --prompt "<text>" | --prompt-file <path> [flags]

Starts an agent in an existing worktree, or continues a session with --session.
New sessions open in the main editor; a continuation keeps its placement.

Options:
  --prompt <text>, --prompt-file <path>   The task (or the words after the options)
  --session <uuid>         Continue this session (alias --session-id)
  --agent <id>             Agent (alias --provider; both given must match)
  --model <id>, --thinking <level>, --run-mode <mode>
  --cwd <path>             Folder of the task
  --worktree <path>        Worktree of the task (alias --worktree-path)
  --surface editor|sidebar|utility, --interface chat|terminal
  --report-to <who>        parent, or an agent address, told when the turn ends
  --focus                  Reveal the agent
EOF
}

cmd_agent_task() {
  local prompt="" prompt_set=0 prompt_file="" session="" agent="" provider="" model="" thinking=""
  local run_mode="" cwd="" worktree="" surface="" interface="" report_to=""
  local words=()
  while (($#)); do
    case "$1" in
      --prompt | --prompt=*) optval "$@"; prompt="$OPT_VALUE"; prompt_set=1; shift "$OPT_SHIFT" ;;
      --prompt-file | --prompt-file=*) optval "$@"; prompt_file="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --session | --session=* | --session-id | --session-id=*) OPT_NEED="--session needs a UUID" optval "$@"; session="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --agent | --agent=*) optval "$@"; agent="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --provider | --provider=*) optval "$@"; provider="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --model | --model=*) optval "$@"; model="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --thinking | --thinking=* | --thinking-level | --thinking-level=*) optval "$@"; thinking="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --run-mode | --run-mode=*) optval "$@"; run_mode="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --cwd | --cwd=*) optval "$@"; cwd="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --worktree | --worktree=* | --worktree-path | --worktree-path=*) optval "$@"; worktree="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --surface | --surface=*) optval "$@"; surface="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --interface | --interface=*) optval "$@"; interface="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --report-to | --report-to=*) optval "$@"; report_to="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --focus) FOCUS_REQUESTED=true; shift ;;
      -h | --help) print_agent_task_help; exit 0 ;;
      --) shift; words+=("$@"); break ;;
      -*) usage_error "unknown flag: $1" "dev agent task --help" ;;
      *) words+=("$1"); shift ;;
    esac
  done
  if [[ -n "$agent" && -n "$provider" && "$agent" != "$provider" ]]; then
    usage_error "--agent and --provider must match when both are provided"
  fi
  if ((${#words[@]})); then
    ((prompt_set == 0)) || usage_error "pass the prompt either positionally or with --prompt, not both"
    prompt="${words[*]}"
    prompt_set=1
  fi
  if [[ -n "$prompt_file" ]]; then
    ((prompt_set == 0)) || usage_error "choose prompt or --prompt-file"
    read_text_file "$prompt_file" "error: cannot read prompt file: "
    prompt="$READ_TEXT"
  fi
  validate_agent_placement "$surface" "$interface"
  if is_blank "$prompt"; then usage_error "a prompt is required" "dev agent task --help"; fi
  [[ -z "$cwd" ]] || cwd="$(resolve_abs_path "$cwd")"
  [[ -z "$worktree" ]] || worktree="$(resolve_abs_path "$worktree")"
  PAIRS=()
  add_text prompt "$prompt"
  add_text surface "$surface"
  add_text interface "$interface"
  add_text session_id "$session"
  add_text agent "$agent"
  add_text provider "$provider"
  add_text model "$model"
  add_text thinking "$thinking"
  add_text run_mode "$run_mode"
  add_text cwd "$cwd"
  add_text worktree_path "$worktree"
  add_text report_to "$report_to"
  resolve_instance
  refresh_cli_if_outdated
  require_agent_control
  request agent.task.submit json "${PAIRS[@]}"
}

cmd_agent_control() {
  local action="$1"
  shift
  local session="" request_id="" lines=80 surface="" prompt="" prompt_set=0 delete_id="" clear=false clear_queue=false
  while (($#)); do
    case "$1" in
      --session | --session=* | --session-id | --session-id=*) OPT_NEED="--session needs a UUID" optval "$@"; session="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --request-id | --request-id=*) OPT_NEED="--request-id needs a UUID" optval "$@"; request_id="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --lines | --lines=*) OPT_NEED="--lines needs a number" optval "$@"; lines="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --surface | --surface=*) optval "$@"; surface="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --prompt | --prompt=*) optval "$@"; prompt="$OPT_VALUE"; prompt_set=1; shift "$OPT_SHIFT" ;;
      --delete | --delete=*) OPT_NEED="--delete needs a message UUID" optval "$@"; delete_id="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --clear) clear=true; shift ;;
      --clear-queue) clear_queue=true; shift ;;
      --focus) FOCUS_REQUESTED=true; shift ;;
      -h | --help | help)
        print_agent_help
        printf 'usage: dev agent %s --session <uuid> [--lines N] [--focus]\n' "$action"
        printf 'launch-status uses --request-id; move uses --surface editor.\n'
        exit 0 ;;
      *) usage_error "unknown agent control argument: $1" ;;
    esac
  done
  if [[ "$action" == "launch-status" ]]; then
    canonical_uuid "$request_id" || usage_error "--request-id must be a UUID"
    resolve_lazily
    request agent.launch.status json "string:request_id=$UUID_VALUE"
    return
  fi
  canonical_uuid "$session" || usage_error "--session must be a UUID"
  session="$UUID_VALUE"
  if [[ ! "$lines" =~ ^[0-9]{1,4}$ ]] || ((10#$lines < 1 || 10#$lines > 5000)); then
    usage_error "--lines must be an integer from 1 to 5000"
  fi
  [[ "$clear" == false || "$action" == queue ]] || usage_error "--clear requires queue"
  [[ "$clear_queue" == false || "$action" == interrupt ]] || usage_error "--clear-queue requires interrupt"
  [[ "$action" != move || "$surface" == editor ]] || usage_error "move requires --surface editor"
  [[ -z "$delete_id" || "$action" == queue ]] || usage_error "--delete requires queue"
  [[ "$action" != steer || "$prompt_set" == 1 ]] || usage_error "steer requires --prompt"
  PAIRS=("string:action=$action" "string:session_id=$session" "json:lines=$((10#$lines))"
    "string:surface=$surface" "json:clear=$clear" "json:clear_queue=$clear_queue")
  add_text delete_id "$delete_id"
  if ((prompt_set)); then PAIRS+=("string:prompt=$prompt"); fi
  resolve_lazily
  request agent.session.control json "${PAIRS[@]}"
}

print_agent_send_help() {
  cat <<'EOF'
usage: dev agent send --to <agent> [--mode auto|queue|steer|interrupt] <message...>
       dev agent send --to <agent> --stdin | --message-file <path>

Addresses (--to):
  agent://<host>/<session-uuid>   As printed by dev agents; host mac is the Mac
  <host>/<name>                   A handle on a host
  <display name>                  A name held by one agent only
  <session-uuid>                  A session on any host

Modes:
  auto        Starts an idle agent, steers a running chat that supports it, otherwise queues (default)
  queue       Waits for the current turn to end
  steer       Injects the message into the running turn
  interrupt   Stops the running turn, then delivers

Delivery is acknowledged, not answered: the reply, if any, comes as a message of its own.
EOF
}

cmd_agent_send() {
  local to="" mode=auto message_file="" use_stdin=0
  local words=()
  while (($#)); do
    case "$1" in
      --to | --to=*) optval "$@"; to="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --mode | --mode=*) optval "$@"; mode="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --message-file | --message-file=*) optval "$@"; message_file="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --stdin) use_stdin=1; shift ;;
      --focus) FOCUS_REQUESTED=true; shift ;;
      -h | --help) print_agent_send_help; exit 0 ;;
      --) shift; words+=("$@"); break ;;
      -*) usage_error "unknown flag: $1" "dev agent send --help" ;;
      *) words+=("$1"); shift ;;
    esac
  done
  [[ -n "$to" ]] || usage_error "--to <agent> is required" "dev agent send --help"
  case "$mode" in auto | queue | steer | interrupt) ;; *) usage_error "--mode must be auto, queue, steer, or interrupt" ;; esac
  local sources=0 text=""
  ((${#words[@]} == 0)) || sources=$((sources + 1))
  [[ -z "$message_file" ]] || sources=$((sources + 1))
  ((use_stdin == 0)) || sources=$((sources + 1))
  ((sources <= 1)) || usage_error "give the message once: as text, --stdin, or --message-file"
  if ((${#words[@]})); then
    text="${words[*]}"
  elif [[ -n "$message_file" ]]; then
    read_text_file "$message_file" "error: cannot read message file: "
    text="$READ_TEXT"
  elif ((use_stdin)); then
    read_text_file /dev/stdin "error: cannot read standard input: "
    text="$READ_TEXT"
  fi
  if is_blank "$text"; then usage_error "the message is empty"; fi
  local message_id
  message_id="$(new_uuid)"
  resolve_lazily
  TIMEOUT_SECONDS=60
  request agent.message json "string:to=$to" "string:text=$text" "string:mode=$mode" "string:message_id=$message_id"
}

print_agent_wait_help() {
  cat <<'EOF'
usage: dev agent wait --session <uuid> [--timeout <seconds>]

Waits for the agent's current turn to end and prints its status and last
message. Exits 0 when the turn ended (status idle, waiting_for_input,
review_ready, failed or interrupted) and 124 when the timeout (default 600,
at most 86400 seconds) passes first; the agent runs on either way.
EOF
}

cmd_agent_wait() {
  local session="" timeout=600
  while (($#)); do
    case "$1" in
      --session | --session=* | --session-id | --session-id=*) OPT_NEED="--session needs a UUID" optval "$@"; session="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --timeout | --timeout=*) OPT_NEED="--timeout needs a number of seconds" optval "$@"; timeout="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      -h | --help) print_agent_wait_help; exit 0 ;;
      *) usage_error "unknown agent wait argument: $1" ;;
    esac
  done
  if ! canonical_uuid "$session" || [[ ! "$timeout" =~ ^[1-9][0-9]{0,4}$ ]] || ((10#$timeout > 86400)); then
    usage_error "dev agent wait needs --session <uuid> and a --timeout from 1 to 86400 seconds"
  fi
  session="$UUID_VALUE"
  timeout=$((10#$timeout))
  resolve_instance
  local deadline=$((SECONDS + timeout)) remaining chunk answer
  while :; do
    remaining=$((deadline - SECONDS))
    ((remaining >= 1)) || remaining=1
    chunk=$((remaining < 45 ? remaining : 45))
    TIMEOUT_SECONDS=$((chunk + 20))
    answer="$(request agent.session.control raw "string:action=wait" "string:session_id=$session" "json:timeout=$chunk")" || exit $?
    if printf '%s' "$answer" | py settled; then
      printf '%s\n' "$answer" | py print json
      return
    fi
    if ((SECONDS >= deadline)); then
      printf '%s\n' "$answer" | py print json
      printf 'error: the agent was still working after %s seconds; it keeps running\n' "$timeout" >&2
      exit 124
    fi
  done
}

print_agent_rename_help() {
  cat <<'EOF'
usage: dev agent rename [--workspace <id>] [--worktree <path> | --terminal <id>] <display-name>
       dev agent rename [--workspace <id>] [--worktree <path> | --terminal <id>] --clear

The name is display-only: no branch, folder, terminal or agent is renamed.
dev rename is an alias. Without options the target is the current terminal or
worktree, else the open agent worktree that holds the current folder.

Examples:
  dev agent rename "Login fix"
  dev agent rename --clear
  dev agent rename --worktree ~/src/app-login "Login fix"
  dev rename --terminal 3 --workspace ws-1 "Build watcher"
EOF
}

cmd_agent_rename() {
  local worktree="" terminal="" workspace="" clear=false have_worktree=0 have_terminal=0 have_workspace=0
  local words=()
  while (($#)); do
    case "$1" in
      --worktree | --worktree=*)
        [[ "$1" == *=* ]] || (($# >= 2)) || usage_error "--worktree requires a value"
        optval "$@"; worktree="$OPT_VALUE"; have_worktree=1; shift "$OPT_SHIFT" ;;
      --terminal | --terminal=*)
        [[ "$1" == *=* ]] || (($# >= 2)) || usage_error "--terminal requires a value"
        optval "$@"; terminal="$OPT_VALUE"; have_terminal=1; shift "$OPT_SHIFT" ;;
      --workspace | --workspace=* | --workspace-id | --workspace-id=*)
        [[ "$1" == *=* ]] || (($# >= 2)) || usage_error "--workspace requires a value"
        optval "$@"; workspace="$OPT_VALUE"; have_workspace=1; shift "$OPT_SHIFT" ;;
      --clear) clear=true; shift ;;
      -h | --help) print_agent_rename_help; exit 0 ;;
      --) shift; words+=("$@"); break ;;
      -*) usage_error "unknown dev agent rename option: $1" "dev agent rename --help" ;;
      *) words+=("$1"); shift ;;
    esac
  done
  if ((have_worktree)) && is_blank "$worktree"; then usage_error "--worktree requires a non-empty value"; fi
  if ((have_terminal)) && is_blank "$terminal"; then usage_error "--terminal requires a non-empty value"; fi
  if ((have_workspace)) && is_blank "$workspace"; then usage_error "--workspace requires a non-empty value"; fi
  if ((have_worktree && have_terminal)); then usage_error "--worktree and --terminal are mutually exclusive"; fi
  if ((have_workspace && !have_worktree && !have_terminal)); then usage_error "--workspace requires --worktree or --terminal"; fi
  local name="${words[*]-}"
  if [[ -n "$name" && "$clear" == true ]]; then usage_error "a display name cannot be combined with --clear"; fi
  if [[ -z "$name" && "$clear" == false ]]; then usage_error "a display name is required (or pass --clear)" "dev agent rename --help"; fi
  PAIRS=("json:clear=$clear")
  if ((have_worktree)); then PAIRS+=("target_worktree_path=$(resolve_abs_path "$worktree")"); fi
  if ((have_terminal)); then PAIRS+=("target_terminal_id=$terminal"); fi
  if ((have_workspace)); then PAIRS+=("target_workspace_id=$workspace"); fi
  if [[ -n "$name" ]]; then PAIRS+=("string:display_name=$name"); fi
  prepare_instance
  request agent.rename json "${PAIRS[@]}"
}

print_label_help() {
  cat <<'EOF'
usage: dev label [list] [--repo <path>]
       dev label create <name> [--color <color>] [--repo <path>]
       dev label edit <name-or-id> [--name <new name>] [--color <color>]
       dev label remove <name-or-id>
       dev label assign <name-or-id> [--worktree <path>]...
       dev label unassign [--worktree <path>]...
       dev label collapse|expand <name-or-id>

Options:
  --repo <path>        Repository of the labels (default: the current one)
  --name <text>        New name (edit only)
  --color <color>      orange, yellow, green, cyan, blue, purple or none (create and edit)
  --worktree <path>    Worktree to assign or unassign (repeatable; default: the current one)

Rules:
  Names match case-insensitively; create reuses an existing label of that name.
  A worktree belongs to at most one label; assigning moves it.
  Removing a label keeps its worktrees. collapse hides the group's agents in the sidebar.

Examples:
  dev label
  dev label create Reviews --color purple
  dev label edit Reviews --name "Code review"
  dev label assign Reviews
  dev label assign Reviews --worktree ../app-fix --worktree ../app-docs
  dev label unassign
  dev label collapse Reviews
EOF
}

cmd_label() {
  local action="${1-list}"
  if [[ "$action" == --repo || "$action" == --repo=* ]]; then action=list; else shift || true; fi
  case "$action" in
    list | ls) action=list ;;
    create) ;;
    edit | rename | update) action=edit ;;
    remove | delete | rm) action=remove ;;
    assign | unassign | collapse | expand) ;;
    help | -h | --help) print_label_help; exit 0 ;;
    *) usage_error "unknown label command: $action" "dev label --help" ;;
  esac
  local repo="" name="" name_set=0 color="" color_set=0 label="" label_set=0
  local worktrees=()
  while (($#)); do
    case "$1" in
      --repo | --repo=*) optval "$@"; repo="$OPT_VALUE"; shift "$OPT_SHIFT" ;;
      --name | --name=*) optval "$@"; name="$OPT_VALUE"; name_set=1; shift "$OPT_SHIFT" ;;
      --color | --color=*) optval "$@"; color="$OPT_VALUE"; color_set=1; shift "$OPT_SHIFT" ;;
      --worktree | --worktree=*) optval "$@"; worktrees+=("$OPT_VALUE"); shift "$OPT_SHIFT" ;;
      -h | --help) print_label_help; exit 0 ;;
      -*) usage_error "unknown label argument: $1" ;;
      *)
        if ((label_set)); then usage_error "unknown label argument: $1"; fi
        label="$1"; label_set=1; shift ;;
    esac
  done
  case "$action" in
    list | unassign) ((label_set == 0)) || usage_error "$action does not accept a label name" ;;
    *) is_blank "$label" && usage_error "$action requires a label name or ID" ;;
  esac
  if ((name_set)) && { [[ "$action" != edit ]] || is_blank "$name"; }; then
    usage_error "--name needs a non-empty name and label edit"
  fi
  if ((color_set)); then
    [[ "$action" == create || "$action" == edit ]] || usage_error "--color requires create/edit"
    case "$color" in orange | yellow | green | cyan | blue | purple | none) ;; *) usage_error "invalid color; see dev label --help" ;; esac
  fi
  local paths=() w
  if ((${#worktrees[@]})); then
    [[ "$action" == assign || "$action" == unassign ]] || usage_error "--worktree requires assign/unassign"
    for w in "${worktrees[@]}"; do
      is_blank "$w" && usage_error "empty --worktree path"
      paths+=("$(resolve_abs_path "$w")")
    done
  fi
  PAIRS=("string:action=$action")
  add_text label "$label"
  add_text name "$name"
  add_text color "$color"
  [[ -z "$repo" ]] || add_text repo_url "$(resolve_abs_path "$repo")"
  if ((${#paths[@]})); then PAIRS+=("json:worktree_paths=$(py json-list "${paths[@]}")"); fi
  prepare_instance
  request label.control table:labels "${PAIRS[@]}"
}

print_agent_help() {
  cat <<'EOF'
usage: dev agent <subcommand> [flags]
       dev help agent [subcommand]

Subcommands:
  create          Launch an agent in a new worktree (or --worktree <path>): --prompt "<task>"
  task|submit     Start an agent in an existing worktree or continue --session <uuid>
  send            Message another agent on any machine: --to <agent> <text>
  wait            Wait for an agent's turn to end: --session <uuid> [--timeout <s>]
  list            List all agents with location, surface and status (same as dev agents)
  status          Show a session's status: --session <uuid>
  launch-status   Recover a launch receipt: --request-id <uuid>
  tail            Print a session's last lines: --session <uuid> [--lines N]
  interrupt       Stop the running turn (--clear-queue also removes pending messages)
  steer           Inject a message into the running turn: --prompt <text>
  queue           List queued messages (--clear, or --delete <message uuid>)
  reveal          Show the agent in the app (needs --focus)
  move            Move the agent into the main editor: --surface editor
  rename          Set the display-only name: dev agent rename <name> | --clear

Placement:
  New agents open in the main editor. --surface sidebar|utility opens them in a panel.
  --focus reveals the agent; without it the app stays where the user is.
  Continuations (task --session, steer, queue) keep their placement.

Examples:
  # Launch a worker and keep its session id
  dev agent create --name fix-login --prompt "Fix the login redirect; run the tests"
  # Monitor it
  dev agents
  dev agent status --session <uuid>
  dev agent tail --session <uuid> --lines 40
  # Delegate and get told when it is done
  dev agent create --prompt "Update the docs for the new flag" --report-to parent
  # Wait for its turn to end (exit 0), or give up after 10 minutes (exit 124)
  dev agent wait --session <uuid> --timeout 600

Addresses:
  Agents on remote hosts and on the Mac are addressed as agent://<host>/<session-uuid>
  (as dev agents prints them); host mac is the Mac. Paths on other machines are
  written host:/path, and mac:/path for the Mac.

After a create timeout:
  The launch may still be running. Run dev agent launch-status --request-id <uuid>
  with the printed request_id, and retry only with the same --request-id.

Run modes:
  Agents run interactively by default (--run-mode agent). agentAutoApprove is for
  authorised unattended workers only; a new agent never inherits the
  coordinator's approval policy.
EOF
}

cmd_agent() {
  local sub="${1-}"
  case "$sub" in
    "" | list | ls)
      if [[ -n "$sub" ]] && (($# > 1)); then
        case "$2" in help | -h | --help) print_agent_help; exit 0 ;; esac
      fi
      cmd_agents ;;
    help | -h | --help)
      if (($# > 1)); then
        shift
        case "$1" in
          create) print_create_help ;;
          task | submit) print_agent_task_help ;;
          send | message) print_agent_send_help ;;
          wait) print_agent_wait_help ;;
          rename) print_agent_rename_help ;;
          *) print_agent_help ;;
        esac
        exit 0
      fi
      print_agent_help; exit 0 ;;
    create) shift; cmd_agent_create 0 "$@" ;;
    task | submit) shift; cmd_agent_task "$@" ;;
    status | tail | interrupt | steer | queue | reveal | move | launch-status) shift; cmd_agent_control "$sub" "$@" ;;
    send | message) shift; cmd_agent_send "$@" ;;
    wait) shift; cmd_agent_wait "$@" ;;
    rename) shift; cmd_agent_rename "$@" ;;
    *) usage_error "unknown agent subcommand: $sub" "dev agent --help" ;;
  esac
}

cmd_agents() {
  resolve_instance
  refresh_cli_if_outdated
  require_agent_control
  request agent.list table:agents
}

# --- notifications ---------------------------------------------------------------

notify_usage() {
  printf '%s\n' "usage: dev notify [--title <title>] [--subtitle <subtitle>] [--body <body>]" \
    "       dev notify <title> [body]" "       dev notify --clear" >&2
  exit 2
}

cmd_notify() {
  local title="" subtitle="" body="" clear=0 have_title=0 have_subtitle=0 have_body=0 rest=0
  local -a words=()
  while (($#)); do
    if ((rest)); then words+=("$1"); shift; continue; fi
    case "$1" in
      --title | --subtitle | --body)
        (($# >= 2)) || notify_usage
        case "$1" in
          --title) title="$2"; have_title=1 ;;
          --subtitle) subtitle="$2"; have_subtitle=1 ;;
          --body) body="$2"; have_body=1 ;;
        esac
        shift 2 ;;
      --title=*) title="${1#*=}"; have_title=1; shift ;;
      --subtitle=*) subtitle="${1#*=}"; have_subtitle=1; shift ;;
      --body=*) body="${1#*=}"; have_body=1; shift ;;
      --clear) clear=1; shift ;;
      --) rest=1; shift ;;
      -*) printf 'error: unknown dev notify option: %s\n' "$1" >&2; notify_usage ;;
      *) words+=("$1"); shift ;;
    esac
  done
  local w
  for w in ${words[@]+"${words[@]}"}; do
    if ((!have_title)); then
      title="$w"; have_title=1
    elif ((!have_body)); then
      body="$w"; have_body=1
    else
      body+=" $w"
    fi
  done
  if ((clear)); then
    if [[ -z "${QUILLMORET_TERMINAL_ID-}" ]]; then
      printf 'error: dev notify --clear requires an Quillmoret terminal context\n' >&2
      exit 2
    fi
    request terminal.notify json "json:clear=true"
    return
  fi
  ((have_title)) || notify_usage
  if [[ -n "${QUILLMORET_TERMINAL_ID-}" ]]; then
    PAIRS=("title=$title")
    ((have_subtitle)) && PAIRS+=("subtitle=$subtitle")
    ((have_body)) && PAIRS+=("body=$body")
    request terminal.notify json "${PAIRS[@]}"
    return
  fi
  if ((have_subtitle)); then
    if ((have_body)) && [[ -n "$body" ]]; then body="$subtitle: $body"; else body="$subtitle"; fi
    have_body=1
  fi
  PAIRS=("title=$title")
  ((have_body)) && PAIRS+=("body=$body")
  request notify json "${PAIRS[@]}"
}

# --- Manager Agents: manager, memory, mail ------------------------------------------

print_manager_help() {
  cat <<EOF
usage: dev manager <subcommand> [options]
       dev memory <subcommand> [options]
       dev mail <subcommand> [options]

Manager
  Managers are addressed by their handle (the lowercased name from dev manager
  list); display names and ids also resolve. Workers are addressed by the handle
  that dev manager linked prints. Inside a manager's own session the manager is
  taken from QUILLMORET_MANAGER_AGENT_ID.

  manager list                          List managers
  manager get [<manager>]               Show one manager
  manager create <name> [--scope repo|all] [--repo <path>] [--agent <id>]
         [--instructions <text> | --stdin] [--objectives "a; b"] [--interval-seconds N]
         [--interface automatic|chat|terminal] [--auto-approve true]
  manager run|wake|pause|resume|archive|delete [<manager>] [--reason <text>] [--delete-home true]
  manager rename <name> [--manager <m>]
  manager link [--terminal <id> --label <worker handle> --role spawned|adopted]
         [--session <id>] [--worktree <path>]     Link a worker (unlink likewise)
  manager linked [<manager>]            List linked workers
  manager events [<manager>] [--limit N] [--since-seconds N]
  manager event <external_event_id> <summary> [--kind external|notification|pluginChange]
         [--payload <json> | --stdin]
  manager report [<manager>]            Show the manager's report
  manager post <summary> [--detail <text> | --stdin] [--level info|warn|alert]
         [--html-file <path> | --html <html>]
  manager page <name> [--title <t>] [--detail <text>] [--html-file <path> | --stdin] [--open]
                                        Publish pages/<name>.html in the manager's Home
  manager render <path> [--html-file <path> | --stdin] [--width N] [--scheme light|dark]
                                        Draw a card or page to a PNG
  manager artifact <url> [<title>] [--kind pullRequest|document|release|preview|other]
         [--worker <handle>] [--detail <text>] [--manager <m>]
  manager progress <text> [--worker <handle>] [--next-step <text>]
  manager objectives [<manager>]        List objectives
  manager objective list|add|update|remove|verify ...
         add <title> [--kind oneShot|recurring|guardrail] [--details <text> | --stdin]
             [--verification manual|agent|judgment|command:<cmd>|plugin:<id>:<zero|any>[:<query>]]
         update <objective> [--status <s>] [--title <t>] [--details <text> | --stdin]
             [--verification <v>] [--evidence <text>] [--source agent]
         remove|verify <objective>
  manager question answer <answer> [--stdin]
  manager status [read] [<manager>]     Read the manager's status page
  manager status write <content> [--stdin]
  manager dashboard [<manager>]         Open the manager's dashboard

Memory (a git-backed wiki in the manager's Home)
  memory index [<manager>]              Print the wiki index
  memory recent [<manager>] [--limit N] List recently changed pages
  memory read <path>                    Print a page
  memory write <path> <content> | --stdin    Replace a page
  memory append <path> <content> | --stdin   Append to a page
  memory search <query> [--limit N]     Search the wiki
  memory publish <path>                 Publish a page

Mail (observable messages between the manager, its workers and the user)
  mail send <body> [--stdin] [--to manager|user|worker:<handle>|manager:<name>|terminal:<id>]
         [--subject <text>] [--reply-to <mail_id>] [--from terminal:<id>]
  mail inbox [<manager>] [--all]        Unread mail (--all includes read mail)
  mail log [<manager>]                  Every message
  mail read|ack|thread <id>             Read, acknowledge or follow a thread

Options: --manager <m> (-m), --run <id>, --terminal <id>, --session <id>, and any
--key value or --key=value; --key alone means true.
Add --json to print raw results.
See: ${README_URL}
EOF
}

# Sets MF_METHOD, MF_KEYS (array), MF_STDIN, MF_USED for the family's words;
# false when they map nowhere.
manager_method() {
  local family="$1" w1="${2-}" w2="${3-}"
  MF_METHOD="" MF_STDIN="" MF_USED=1
  MF_KEYS=()
  case "$family:$w1" in
    manager:list) MF_METHOD=manager.list ;;
    manager:get) MF_METHOD=manager.get; MF_KEYS=(manager) ;;
    manager:create) MF_METHOD=manager.create; MF_KEYS=(name); MF_STDIN=instructions ;;
    manager:run | manager:wake) MF_METHOD=manager.wake; MF_KEYS=(manager) ;;
    manager:pause | manager:resume | manager:archive | manager:delete) MF_METHOD="manager.$w1"; MF_KEYS=(manager) ;;
    manager:rename) MF_METHOD=manager.rename; MF_KEYS=(name) ;;
    manager:link | manager:unlink) MF_METHOD="manager.$w1"; MF_KEYS=(target) ;;
    manager:linked | manager:events | manager:report) MF_METHOD="manager.$w1"; MF_KEYS=(manager) ;;
    manager:event) MF_METHOD=manager.event; MF_KEYS=(external_event_id summary); MF_STDIN=payload ;;
    manager:post) MF_METHOD=manager.post; MF_KEYS=(summary); MF_STDIN=detail ;;
    manager:page) MF_METHOD=manager.page; MF_KEYS=(name); MF_STDIN=html ;;
    manager:render) MF_METHOD=manager.render; MF_KEYS=(path); MF_STDIN=html ;;
    manager:artifact) MF_METHOD=manager.artifact; MF_KEYS=(url title) ;;
    manager:progress) MF_METHOD=manager.progress; MF_KEYS=(progress) ;;
    manager:objectives) MF_METHOD=manager.objective.list; MF_KEYS=(manager) ;;
    manager:objective)
      MF_USED=2
      case "$w2" in
        list) MF_METHOD=manager.objective.list; MF_KEYS=(manager) ;;
        add) MF_METHOD=manager.objective.add; MF_KEYS=(title); MF_STDIN=details ;;
        update) MF_METHOD=manager.objective.update; MF_KEYS=(objective); MF_STDIN=details ;;
        remove | verify) MF_METHOD="manager.objective.$w2"; MF_KEYS=(objective) ;;
        *) return 1 ;;
      esac ;;
    manager:question)
      [[ "$w2" == answer ]] || return 1
      MF_USED=2; MF_METHOD=manager.question.answer; MF_KEYS=(answer); MF_STDIN=answer ;;
    manager:status)
      case "$w2" in
        write) MF_USED=2; MF_METHOD=manager.status.write; MF_KEYS=(content); MF_STDIN=content ;;
        read) MF_USED=2; MF_METHOD=manager.status.read; MF_KEYS=(manager) ;;
        *) MF_METHOD=manager.status.read; MF_KEYS=(manager) ;;
      esac ;;
    manager:dashboard) MF_METHOD=manager.dashboard.open; MF_KEYS=(manager) ;;
    memory:index | memory:recent) MF_METHOD="memory.$w1"; MF_KEYS=(manager) ;;
    memory:read | memory:publish) MF_METHOD="memory.$w1"; MF_KEYS=(path) ;;
    memory:write | memory:append) MF_METHOD="memory.$w1"; MF_KEYS=(path content); MF_STDIN=content ;;
    memory:search) MF_METHOD=memory.search; MF_KEYS=(query) ;;
    mail:send) MF_METHOD=mail.send; MF_KEYS=(body); MF_STDIN=body ;;
    mail:inbox | mail:log) MF_METHOD="mail.$w1"; MF_KEYS=(manager) ;;
    mail:read | mail:ack | mail:thread) MF_METHOD="mail.$w1"; MF_KEYS=(id) ;;
    *) return 1 ;;
  esac
}

# A value keeps its number or boolean form only for these keys.
manager_pair() {
  case "$1" in
    limit | since_seconds | interval_seconds | delete_home | unread | auto_approve | plan_first | width | open)
      PAIRS+=("$1=$2") ;;
    *) PAIRS+=("string:$1=$2") ;;
  esac
}

cmd_manager_family() {
  local family="$1"
  shift
  if ! manager_method "$family" "${1-}" "${2-}"; then
    printf 'error: unknown %s command: %s\n' "$family" "${1-}" >&2
    printf 'try: dev %s help\n' "$family" >&2
    exit 2
  fi
  shift "$MF_USED"
  PAIRS=()
  local use_stdin=0 manager_named=0 terminal_named=0 key
  local -a words=()
  while (($#)); do
    case "$1" in
      --stdin) use_stdin=1; shift ;;
      --all) PAIRS+=("json:unread=false"); shift ;;
      --open) PAIRS+=("json:open=true"); shift ;;
      --manager | -m | --run | --terminal | --session | --html-file)
        if (($# < 2)); then printf 'error: %s needs a value\n' "$1" >&2; exit 2; fi
        case "$1" in
          --manager | -m) PAIRS+=("string:manager=$2"); manager_named=1 ;;
          --run) PAIRS+=("string:wake=$2") ;;
          --terminal) PAIRS+=("string:terminal_id=$2"); terminal_named=1 ;;
          --session) PAIRS+=("string:session_id=$2") ;;
          --html-file)
            read_text_file "$2" "error: cannot read $2: "
            PAIRS+=("string:html=$READ_TEXT") ;;
        esac
        shift 2 ;;
      --manager=* | --run=* | --terminal=* | --session=* | --html-file=*)
        key="${1%%=*}"
        local value="${1#*=}"
        if [[ -z "$value" ]]; then printf 'error: %s needs a value\n' "$key" >&2; exit 2; fi
        case "$key" in
          --manager) PAIRS+=("string:manager=$value"); manager_named=1 ;;
          --run) PAIRS+=("string:wake=$value") ;;
          --terminal) PAIRS+=("string:terminal_id=$value"); terminal_named=1 ;;
          --session) PAIRS+=("string:session_id=$value") ;;
          --html-file)
            read_text_file "$value" "error: cannot read $value: "
            PAIRS+=("string:html=$READ_TEXT") ;;
        esac
        shift ;;
      --*=*)
        key="${1%%=*}"; key="${key#--}"; key="${key//-/_}"
        manager_pair "$key" "${1#*=}"
        shift ;;
      --?*)
        key="${1#--}"; key="${key//-/_}"
        if (($# >= 2)) && [[ "$2" != --* ]]; then
          manager_pair "$key" "$2"
          shift 2
        else
          PAIRS+=("json:$key=true")
          shift
        fi ;;
      *) words+=("$1"); shift ;;
    esac
  done
  if ((${#words[@]})); then
    if ((${#MF_KEYS[@]} == 0)); then
      printf 'error: %s takes no positional arguments (got %s)\n' "$MF_METHOD" "${words[0]}" >&2
      exit 2
    fi
    fill_positional "${#MF_KEYS[@]}" "${MF_KEYS[@]}" "${words[@]}"
    [[ "${MF_KEYS[0]}" == manager ]] && manager_named=1
  fi
  if ((use_stdin)); then
    if [[ -z "$MF_STDIN" ]]; then printf 'error: --stdin is not accepted by %s\n' "$MF_METHOD" >&2; exit 2; fi
    read_text_file /dev/stdin "error: cannot read standard input: "
    PAIRS+=("string:$MF_STDIN=$READ_TEXT")
  fi
  if ((!manager_named)) && [[ -n "${QUILLMORET_MANAGER_AGENT_ID-}" ]]; then
    PAIRS+=("string:manager=$QUILLMORET_MANAGER_AGENT_ID")
  fi
  if [[ "$MF_METHOD" == manager.artifact || "$MF_METHOD" == manager.progress ]] && ((!terminal_named)) &&
    [[ -n "${QUILLMORET_TERMINAL_ID-}" ]]; then
    PAIRS+=("string:terminal_id=$QUILLMORET_TERMINAL_ID")
  fi
  local printer=json
  case "$MF_METHOD" in
    memory.read | manager.status.read) printer=text:content ;;
    memory.index) printer=text:index ;;
    manager.list) printer=table:managers ;;
    manager.objective.list) printer=table:objectives ;;
    manager.linked) printer=table:linked_agents ;;
    manager.events) printer=table:events ;;
    memory.recent) printer=table:pages ;;
    memory.search) printer=table:hits ;;
    mail.inbox | mail.log) printer=table:mail ;;
  esac
  request "$MF_METHOD" "$printer" "${PAIRS[@]}"
}

# --- artifacts ---------------------------------------------------------------------

print_artifact_help() {
  cat <<EOF
usage: dev artifact <subcommand> [options]   (alias: dev artifacts)

Artifacts are files or folders of your worktree shown beside you in the app:
an HTML page, a Markdown document, a Mermaid diagram (.mmd), an image, or a
folder with an index.html. Publishing the same path again adds a version. An
artifact is named by its id, the first 8 characters of it, its link or its title.

  publish <path> [--title <t>] [--summary <s>] [--label <what changed>] [--entry <file>]
          [--id <artifact>] [--no-open] [--manager <m>]
  render <id> [--out <file.png>] [--width N] [--height N] [--scheme light|dark] [--version N]
  list [<search...>] [--all] [--archived] [--search <text>]
  get <id>                      Show one artifact
  versions <id>                 List its versions
  open <id> [--version N]       Open it in the app
  pull <id> [--version N] [--out <folder>]
  comments [list] [<id>] [--status open|resolved|all]
  comments reply <body...> --thread <id> [--stdin]
  comments resolve <thread> [--reopen]
  data collections|list|get|create|put|delete <id> [--collection <c>] [--record <r>]
       [--value <json> | --stdin] [--expected-revision N] [--limit N] [--after <cursor>]
  data patch <id> --record <r> [--patch <json> | --stdin]
  share <id> [--mode link|tunnel|team|public] [--label <l>] [--permission view|respond|edit]
        [--expires-days N] [--team <team>] [--slug <slug>] [--indexable]
  unshare <id> [--tunnel] [--link <id>] [--public] [--all]
  feedback <id> [--text <text>]
  archive <id> [--undo]         (unarchive <id> likewise)
  delete <id>                   Asks the user first
  record <url> [<title>]        Record a link as an artifact

The user is asked before anything is shared or deleted. An artifact opens only
in the worktree it came from, unless --focus brings it forward.
Add --json to print raw results.
See: ${README_URL}
EOF
}

ARTIFACT_OUT=""

cmd_artifact() {
  local sub="${1-}"
  shift || true
  local method="" stdin_key="" printer=json timeout=30
  local -a keys=(id)
  PAIRS=()
  case "$sub" in
    publish) method=artifact.publish; keys=(path); timeout=120 ;;
    list | ls) method=artifact.list; keys=(search); printer=table:artifacts ;;
    get | show) method=artifact.get ;;
    versions) method=artifact.versions; printer=table:versions ;;
    open) method=artifact.open ;;
    render) method=artifact.render; printer=render; timeout=120 ;;
    pull) method=artifact.pull; timeout=120 ;;
    share) method=artifact.share; timeout=900 ;;
    unshare) method=artifact.unshare; timeout=120 ;;
    comments | comment)
      timeout=60
      case "${1-}" in
        reply) shift; method=artifact.comments.reply; keys=(body); stdin_key=body ;;
        resolve) shift; method=artifact.comments.resolve; keys=(thread) ;;
        list) shift; method=artifact.comments.list ;;
        *) method=artifact.comments.list ;;
      esac ;;
    data)
      timeout=60
      case "${1-}" in
        collections | list | get | create | put | delete) method=artifact.data; stdin_key=value; PAIRS+=("string:op=$1"); shift ;;
        patch) method=artifact.data; stdin_key=patch; PAIRS+=("string:op=patch"); shift ;;
        *) usage_error "dev artifact data needs an operation: collections, list, get, create, put, patch or delete" ;;
      esac ;;
    feedback) method=artifact.feedback.send; timeout=60 ;;
    archive) method=artifact.archive ;;
    unarchive) method=artifact.archive; PAIRS+=("json:undo=true") ;;
    delete | rm) method=artifact.delete; timeout=900 ;;
    record) method=artifact.record; keys=(url title) ;;
    *) usage_error "unknown artifact command: $sub" "dev artifact help" ;;
  esac
  local use_stdin=0 manager_named=0 rest=0 key value
  local -a words=()
  ARTIFACT_OUT=""
  while (($#)); do
    if ((rest)); then words+=("$1"); shift; continue; fi
    case "$1" in
      --stdin) use_stdin=1; shift ;;
      --focus) FOCUS_REQUESTED=true; shift ;;
      --) rest=1; shift ;;
      --all | --archived | --indexable | --tunnel | --public | --undo | --reopen | --inline | --open)
        PAIRS+=("json:${1#--}=true"); shift ;;
      --worktree-only) PAIRS+=("json:worktree_only=true"); shift ;;
      --no-open) PAIRS+=("json:open=false"); shift ;;
      --all=* | --archived=* | --indexable=* | --tunnel=* | --public=* | --undo=* | --reopen=* | --inline=* | --open=*)
        key="${1%%=*}"; PAIRS+=("${key#--}=${1#*=}"); shift ;;
      --worktree-only=*) PAIRS+=("worktree_only=${1#*=}"); shift ;;
      --no-open=*) PAIRS+=("open=${1#*=}"); shift ;;
      --?*)
        key_value_option "$@"
        shift "$OPT_SHIFT"
        key="$OPT_KEY" value="$OPT_VALUE"
        case "$key" in
          out) ARTIFACT_OUT="$value" ;;
          version | width | height | expires_days | limit | expected_revision) PAIRS+=("$key=$value") ;;
          *) PAIRS+=("string:$key=$value") ;;
        esac
        [[ "$key" == manager ]] && manager_named=1 ;;
      *) words+=("$1"); shift ;;
    esac
  done
  local count=${#keys[@]} last_key="${keys[${#keys[@]}-1]}"
  if ((${#words[@]} > count)); then
    case "$last_key" in
      body | search | title) ;;
      *) usage_error "dev artifact $sub takes $count positional argument(s); quote paths and titles with spaces" ;;
    esac
  fi
  ((${#words[@]} == 0)) || fill_positional "$count" "${keys[@]}" "${words[@]}"
  if ((use_stdin)); then
    [[ -n "$stdin_key" ]] || usage_error "--stdin is not accepted by dev artifact $sub"
    read_text_file /dev/stdin "error: cannot read standard input: "
    PAIRS+=("string:$stdin_key=$READ_TEXT")
  fi
  if ((!manager_named)) && [[ -n "${QUILLMORET_MANAGER_AGENT_ID-}" ]]; then
    PAIRS+=("string:manager=$QUILLMORET_MANAGER_AGENT_ID")
  fi
  TIMEOUT_SECONDS="$timeout"
  if [[ "$printer" == render && -n "$ARTIFACT_OUT" ]]; then
    local out="$ARTIFACT_OUT"
    if [[ "$out" == "~" || "$out" == "~/"* ]]; then out="$DEV_USER_HOME${out#\~}"; fi
    [[ "$out" == /* ]] || out="${PWD%/}/$out"
    DEVCLI_RENDER_OUT="$out" request "$method" render "${PAIRS[@]}"
    return
  fi
  request "$method" "$printer" "${PAIRS[@]}"
}

# --- spaces --------------------------------------------------------------------------

print_space_help() {
  cat <<'EOF'
usage: dev space <subcommand> [options]   (alias: dev spaces)

Spaces are sets of pages at the top of the sidebar. Every space starts with a
Today page (page type inbox), a Board and a Usage page; tiles pages hold pull
requests, CI, worktrees, agents, managers, issues, checklists, notes and links.
The app draws everything from a JSON definition. Spaces, pages and tiles are
named by their title, their id or its first 8 characters.

  list                                  List spaces
  get <space>                           Show a space and its definition
  catalog                               List page and tile types and templates
  versions <space>                      List saved versions
  create <title> [--template <id>] [--title <t>] [--repositories <path,...>] [--no-pin]
         [--file <definition.json> | --json '<definition>' | --stdin]
  update <space> --file <definition.json> [--label <what changed>]   (or --json, --stdin)
  pin|unpin <space>                     Pin or unpin in the sidebar
  open <space>                          Show it in the app
  undo <space>                          Go back one version
  archive|unarchive <space>
  delete <space>                        Asks the user first
  page add <space> --type inbox|board|usage|tiles [--title <t>]   (or --template <id>)
  page remove <space> --page <page>
  tile add <space> --type <type> [--page <page>] [--size small|medium|large|wide|full]
           [--title <t>] [--source '<json>']
  tile remove <space> --tile <tile>
  record add <space> --tile <tile> <text...> [--url <url>] [--done]
  record list <space> [--tile <tile>]
  record done|undone <space> --tile <tile> <item text...>    Tick an item off by its text
  record update --id <record> [--text <t>] [--done true|false] [--url <url>]
  record delete --id <record>

Definition (a JSON object, validated by the app before anything is saved):
  {
    "title": "Release", "icon": "...", "color": "...", "summary": "...",
    "scope": {"repositories": ["..."], "labels": ["..."]},
    "pages": [
      {"id": "checks", "type": "tiles", "title": "Checks",
       "tiles": [{"id": "ci", "type": "ci", "size": "wide", "title": "CI", "source": {}}]}
    ]
  }
  Page types: inbox, board, usage, tiles. A definition with "tiles" instead of
  "pages" changes only the space's first tiles page. Keep tile ids stable across
  updates: records are stored under them.

Add --json to print raw results.
EOF
}

cmd_space() {
  local sub="${1-}"
  shift || true
  local method="" printer=json word
  local -a keys=(space)
  PAIRS=()
  TIMEOUT_SECONDS=30
  case "$sub" in
    list | ls) method=space.list; keys=(); printer=table:spaces ;;
    get | show) method=space.get ;;
    catalog) method=space.catalog; keys=() ;;
    versions) method=space.versions ;;
    create | new) method=space.create; keys=(title) ;;
    update) method=space.update ;;
    pin | unpin) method="space.$sub" ;;
    open | show-in-app) method=space.open; PAIRS+=("json:focus=true") ;;
    undo) method=space.undo ;;
    archive) method=space.archive ;;
    unarchive) method=space.archive; PAIRS+=("json:undo=true") ;;
    delete | rm) method=space.delete; TIMEOUT_SECONDS=900 ;;
    page | pages | tile | tiles)
      local kind="${sub%s}"
      word="${1-}"
      case "$word" in
        add) method="space.$kind.add" ;;
        remove | rm) method="space.$kind.remove" ;;
        *) usage_error "dev space $kind needs add or remove" ;;
      esac
      shift ;;
    record | records)
      word="${1-}"
      case "$word" in
        add) method=space.record.add; keys=(space text); shift ;;
        list | ls) method=space.record.list; printer=table:records; shift ;;
        "") method=space.record.list; printer=table:records ;;
        update | set) method=space.record.update; keys=(); shift ;;
        done) method=space.record.update; keys=(space match); PAIRS+=("json:done=true"); shift ;;
        undone | undo) method=space.record.update; keys=(space match); PAIRS+=("json:done=false"); shift ;;
        delete | rm) method=space.record.delete; keys=(); shift ;;
        *) usage_error "dev space record needs add, list, update or delete" ;;
      esac ;;
    *) usage_error "unknown space command: $sub" "dev space help" ;;
  esac
  local use_stdin=0 rest=0 key value
  local -a words=()
  while (($#)); do
    if ((rest)); then words+=("$1"); shift; continue; fi
    case "$1" in
      --stdin) use_stdin=1; shift ;;
      --archived) PAIRS+=("json:archived=true"); shift ;;
      --undo) PAIRS+=("json:undo=true"); shift ;;
      --no-pin) PAIRS+=("json:pinned=false"); shift ;;
      --done)
        if (($# >= 2)) && [[ "$2" == true || "$2" == false ]]; then
          PAIRS+=("json:done=$2"); shift 2
        else
          PAIRS+=("json:done=true"); shift
        fi ;;
      --done=true | --done=false) PAIRS+=("json:done=${1#*=}"); shift ;;
      --) rest=1; shift ;;
      --?*)
        key_value_option "$@"
        shift "$OPT_SHIFT"
        key="$OPT_KEY" value="$OPT_VALUE"
        case "$key" in
          file)
            read_text_file "$value" "error: cannot read $value: "
            PAIRS+=("string:definition=$READ_TEXT") ;;
          json) PAIRS+=("string:definition=$value") ;;
          *) PAIRS+=("string:$key=$value") ;;
        esac ;;
      *) words+=("$1"); shift ;;
    esac
  done
  if ((${#words[@]})); then
    ((${#keys[@]})) || usage_error "dev space $sub takes no positional arguments; see dev space help"
    fill_positional "${#keys[@]}" "${keys[@]}" "${words[@]}"
  fi
  if ((use_stdin)); then
    read_text_file /dev/stdin "error: cannot read standard input: "
    case "$method" in
      space.record.add | space.record.update) PAIRS+=("string:text=$READ_TEXT") ;;
      *) PAIRS+=("string:definition=$READ_TEXT") ;;
    esac
  fi
  if [[ -n "${QUILLMORET_MANAGER_AGENT_ID-}" ]]; then PAIRS+=("string:author=manager"); fi
  request "$method" "$printer" "${PAIRS[@]}"
}

# --- terminals ------------------------------------------------------------------------

print_terminal_control_help() {
  cat <<'EOF'
usage: dev newtab|split|hsplit|vsplit [options] [command]
       dev session split output [options]
       dev session run|close|focus [--session <id>] [command]
       dev resume [--session <id>]

  --worktree <id>       ID from dev --json list (default: caller's worktree)
  --worktree-path <uri> Target a worktree path or remote URI
  --workspace <id>      Disambiguate an explicit target
  -s, --session <id>    Source pane for split, target session for run/close/focus
  -v, --vertical        Split to the right (default: below)
  -c, --command <text>  Run a command in the new terminal
  --focus              Reveal the result (default: preserve focus)
  --json               Print workspace, worktree and terminal IDs
EOF
}

terminal_error() {
  printf 'error: %s\n' "$1" >&2
  exit 1
}

cmd_terminal_control() {
  local word
  for word in "$@"; do
    case "$word" in -h | --help) print_terminal_control_help; exit 0 ;; esac
  done
  local first="$1" action direction=horizontal
  shift
  case "$first" in
    newtab) action=new_tab ;;
    vsplit) action=split; direction=vertical ;;
    hsplit) action=split ;;
    tab)
      [[ "${1-}" == new ]] || terminal_error "expected dev tab new"
      shift; action=new_tab ;;
    session)
      action="${1-list}"
      (($#)) && shift
      [[ "$action" == ls ]] && action=list
      if [[ "$action" == split && "${1-}" == output ]]; then shift; fi ;;
    *) action="$first" ;;
  esac
  local focus="$FOCUS_REQUESTED" json_flag=0 command="" have_command=0
  local worktree_id="" worktree_path="" workspace="" target=""
  local option value
  while (($#)); do
    case "$1" in
      --)
        shift
        command="$*"; have_command=1
        break ;;
      --worktree | --worktree-id | --worktree-path | --workspace | --workspace-id | -s | --session | -c | --command | \
        -p | --profile | -w | --window | --worktree=* | --worktree-id=* | --worktree-path=* | --workspace=* | \
        --workspace-id=* | --session=* | --command=* | --profile=* | --window=*)
        if [[ "$1" == *=* ]]; then
          option="${1%%=*}"; value="${1#*=}"; shift
        else
          option="$1"; value="${2-}"
          (($# >= 2)) && shift 2 || shift
        fi
        [[ -n "$value" ]] || terminal_error "$option requires a value"
        case "$option" in
          --worktree | --worktree-id) worktree_id="$value" ;;
          --worktree-path) worktree_path="$value" ;;
          --workspace | --workspace-id) workspace="$value" ;;
          -s | --session) target="$value" ;;
          -c | --command) command="$value"; have_command=1 ;;
        esac ;;
      --focus) focus=true; shift ;;
      -v | --vertical) direction=vertical; shift ;;
      --horizontal) direction=horizontal; shift ;;
      --json) json_flag=1; shift ;;
      -*) terminal_error "unknown terminal option: $1" ;;
      *)
        if [[ "$action" == focus && -z "$target" ]]; then
          target="$1"; shift
        else
          command="$*"; have_command=1
          break
        fi ;;
    esac
  done
  case "$action" in
    new_tab | split | run | close | resume | focus | list) ;;
    *) terminal_error "unknown terminal action: $action" ;;
  esac
  [[ -z "$worktree_id" || -z "$worktree_path" ]] || terminal_error "pass one worktree selector"
  if [[ -n "$worktree_path" && "$worktree_path" != *"://"* ]]; then
    if [[ "$worktree_path" == "~" || "$worktree_path" == "~/"* ]]; then worktree_path="$DEV_USER_HOME${worktree_path#\~}"; fi
    worktree_path="$(resolve_abs_path "$worktree_path")"
    [[ "$worktree_path" == /* ]] || worktree_path="${PWD%/}/$worktree_path"
  fi
  PAIRS=("string:action=$action" "string:direction=$direction" "json:focus=$focus")
  [[ -z "$worktree_id" ]] || PAIRS+=("string:target_worktree_id=$worktree_id")
  [[ -z "$worktree_path" ]] || PAIRS+=("string:target_worktree_path=$worktree_path")
  [[ -z "$workspace" ]] || PAIRS+=("string:target_workspace_id=$workspace")
  [[ -z "$target" ]] || PAIRS+=("string:target_terminal_id=$target")
  ((have_command)) && PAIRS+=("string:command=$command")
  ((json_flag)) && PAIRS+=("json:_json=true")
  if [[ "$action" == new_tab || "$action" == split ]]; then PAIRS+=("string:new_terminal_id=$(new_uuid)"); fi
  [[ -z "${QUILLMORET_TERMINAL_ID-}" ]] || PAIRS+=("string:terminal_id=$QUILLMORET_TERMINAL_ID")
  [[ -z "${QUILLMORET_WORKSPACE_ID-}" ]] || PAIRS+=("string:workspace_id=$QUILLMORET_WORKSPACE_ID")
  if [[ -n "${QUILLMORET_WORKTREE_PATH-}" && -z "$CWD_HINT" ]]; then PAIRS+=("string:worktree_path=$QUILLMORET_WORKTREE_PATH"); fi
  local cwd="${CWD_HINT:-${PWD-}}"
  [[ -z "$cwd" ]] || PAIRS+=("string:cwd=$(resolve_abs_path "$cwd")")
  TIMEOUT_SECONDS=60
  local printer=json
  if [[ "$first" == session && "$action" == split && "$JSON_OUTPUT" != 1 && "$json_flag" == 0 ]]; then
    printer=pane
  elif [[ "$first" == session && "$action" == list && "$JSON_OUTPUT" != 1 ]]; then
    printer=sessions
  fi
  DEVCLI_RAW_PARAMS="$(py params-exact "${PAIRS[@]}")" request terminal.control "$printer"
}

# --- Remote SSH server sessions ---------------------------------------------------

cmd_remote() {
  local sub="${1-sessions}"
  (($#)) && shift
  case "$sub" in
    sessions | session | ls | list) ;;
    kill | close) sub=kill ;;
    help | -h | --help)
      printf '%s\n' "usage: dev remote <subcommand>" \
        "  sessions [--repo <path>] [--orphans]     List Remote SSH server sessions" \
        "  sessions close --orphans [--repo <path>] Kill orphaned Remote SSH server sessions" \
        "  kill <session_id> [--repo <path>]        Kill one Remote SSH server session"
      exit 0 ;;
    *) usage_error "unknown remote subcommand: $sub" "dev remote --help" ;;
  esac
  local mode=list
  if [[ "$sub" == kill ]]; then
    mode=kill
  else
    case "${1-}" in
      list | ls) shift ;;
      close | kill) mode=close; shift ;;
    esac
  fi
  local repo="" orphans=false session=""
  while (($#)); do
    case "$1" in
      --focus) FOCUS_REQUESTED=true; shift ;;
      --repo | --repo=*) optval "$@"; repo="$(resolve_abs_path "$OPT_VALUE")"; shift "$OPT_SHIFT" ;;
      --orphans)
        [[ "$mode" != kill ]] || usage_error "unknown remote kill flag: $1"
        orphans=true; shift ;;
      -h | --help)
        case "$mode" in
          list) printf '%s\n' "usage: dev remote sessions [--repo <path>] [--orphans]" \
            "Orphaned sessions are server-side pseudo-terminals under the repository path with no" \
            "matching tab or persisted terminal reference." ;;
          close) printf '%s\n' "usage: dev remote sessions close --orphans [--repo <path>]" ;;
          kill) printf '%s\n' "usage: dev remote kill <session_id> [--repo <path>]" ;;
        esac
        exit 0 ;;
      -*)
        case "$mode" in
          list) usage_error "unknown remote sessions flag: $1" ;;
          close) usage_error "unknown remote sessions close flag: $1" ;;
          kill) usage_error "unknown remote kill flag: $1" ;;
        esac ;;
      *)
        if [[ "$mode" == kill && -z "$session" ]]; then
          session="$1"; shift
        else
          case "$mode" in
            list) usage_error "unknown remote sessions flag: $1" ;;
            close) usage_error "unknown remote sessions close flag: $1" ;;
            kill) usage_error "unknown remote kill flag: $1" ;;
          esac
        fi ;;
    esac
  done
  PAIRS=()
  [[ -z "$repo" ]] || PAIRS+=("string:repo_url=$repo")
  case "$mode" in
    list) request remote.session.list table:remote_sessions "json:orphans=$orphans" "${PAIRS[@]}" ;;
    close)
      [[ "$orphans" == true ]] || usage_error "remote sessions close currently requires --orphans"
      request remote.session.close_all json "json:orphans=true" "${PAIRS[@]}" ;;
    kill)
      if [[ -z "$session" ]]; then printf 'usage: dev remote kill <session_id> [--repo <path>]\n' >&2; exit 2; fi
      request remote.session.close json "string:session_id=$session" "${PAIRS[@]}" ;;
  esac
}

# --- Slack --------------------------------------------------------------------------

print_slack_usage() {
  cat <<'EOF'
usage: dev slack status
       dev slack send --channel CHANNEL_ID [--thread TIMESTAMP] [--text-file PATH] <message>
       dev slack reply --channel CHANNEL_ID --thread TIMESTAMP <message>
       dev slack upload --channel CHANNEL_ID --file PATH [--thread TIMESTAMP] [comment]
       dev slack channels | history | user | react [options]
       dev slack tasks [--channel CHANNEL_ID]    (Mac incoming-task inventory)
       dev slack listener                       (Mac incoming-listener status)

Attach Slack in the agent composer. Agent commands call Slack directly from their own machine.
The portable CLI is also available at "$QUILLMORET_SLACK_CLI"; run it with --help for details.
Only the bot token is deployed to the target; the incoming Socket Mode app token stays on the Mac.
Uploads read files on the agent's machine (maximum 50 MiB) and require files:write.
Send messages, attachments, and reactions when requested by the user, including their task's progress updates.
EOF
}

cmd_slack() {
  local sub="${1-}"
  case "$sub" in
    "" | help | -h | --help) print_slack_usage; exit 0 ;;
    tasks | listener)
      shift
      local channel="" have_channel=0
      while (($#)); do
        case "$1" in
          help | -h | --help) print_slack_usage; exit 0 ;;
          --channel | --channel=*)
            [[ "$sub" == tasks && "$have_channel" == 0 ]] || usage_error "tasks accepts only --channel CHANNEL_ID"
            if [[ "$1" == *=* ]]; then channel="${1#*=}"; shift; else channel="${2-}"; (($# >= 2)) && shift 2 || shift; fi
            [[ -n "$channel" ]] || usage_error "tasks accepts only --channel CHANNEL_ID"
            have_channel=1 ;;
          *) usage_error "unexpected Slack inventory option" ;;
        esac
      done
      require_python3
      resolve_instance
      refresh_cli_if_outdated
      if [[ "$sub" == listener ]]; then
        request slack.status json
      else
        PAIRS=()
        ((have_channel)) && PAIRS+=("string:channel=$channel")
        request slack.tasks json "${PAIRS[@]}"
      fi
      return ;;
  esac
  if [[ -z "${QUILLMORET_SLACK_CLI-}" ]]; then
    printf 'error: attach the Slack plugin and start a new agent run (QUILLMORET_SLACK_CLI is not set).\n' >&2
    exit 2
  fi
  local status=0
  "$QUILLMORET_SLACK_CLI" "$@" || status=$?
  return "$status"
}

# --- browser, computer and device -----------------------------------------------------

app_bundle_path() { printf '%s' "${QUILLMORET_APP_BUNDLE_PATH:-$RESOLVED_BUNDLE_PATH}"; }

print_browser_help() {
  cat <<EOF
usage: dev browser <command> [key=value...] [--intent "<text>"]

  open <url> [--engine <e>] [--profile <p>]   Open a page beside the agent
  navigate url=<url>                          Go to another page
  snapshot                                    The page's accessibility tree with refs
  click ref=<ref> | fill ref=<ref> text=<t>   Act on an element
  get ... | wait ...                          Read a value, wait for a condition
  console errors                              Console errors of the page
  list | close                                Tabs of this agent
  engine [list|use|get] | profile [list|use|get]
  task <text> | done                          Label the agent's work; hand back
  --intent "<text>"                           Say why, shown to the user

Without the full browser command line, parameters are key=value pairs.
See: ${README_URL}
EOF
}

cmd_browser() {
  local bundle
  bundle="$(app_bundle_path)"
  if [[ -z "$INSTANCE_FILTER" && -n "$RESOLVED_SOCKET" && "$RESOLVED_SOCKET" != "$REMOTE_SOCKET_SENTINEL" &&
    (-z "${QUILLMORET_SOCKET_PATH-}" || "${QUILLMORET_SOCKET_PATH-}" == "$RESOLVED_SOCKET") ]]; then
    local full=""
    if [[ -n "${QUILLMORET_SHIM_DIR-}" && -f "$QUILLMORET_SHIM_DIR/dev-browser" && -x "$QUILLMORET_SHIM_DIR/dev-browser" ]]; then
      full="$QUILLMORET_SHIM_DIR/dev-browser"
    elif [[ -n "$bundle" && -f "$bundle/Contents/Resources/dev-browser" && -x "$bundle/Contents/Resources/dev-browser" ]]; then
      full="$bundle/Contents/Resources/dev-browser"
    fi
    if [[ -n "$full" ]]; then
      if [[ -n "$CWD_HINT" ]]; then cd -- "$CWD_HINT"; fi
      QUILLMORET_DEV_FOCUS="$FOCUS_REQUESTED" QUILLMORET_SOCKET_PATH="$RESOLVED_SOCKET" \
        QUILLMORET_APP_BUNDLE_PATH="$bundle" exec "$full" "$@"
    fi
  fi
  local sub="${1-}"
  case "$sub" in "" | help | -h | --help) print_browser_help; exit 0 ;; esac
  shift
  local name="$sub"
  case "$sub" in
    tabs) name=list ;;
    tab)
      case "${1-}" in
        "" | list) name=tab.list; (($#)) && shift ;;
        new) name=tab.new; shift ;;
        switch | close)
          name="tab.$1"; shift
          if (($#)); then set -- "string:browser_id=$1" "${@:2}"; fi ;;
        *) name=tab.switch; set -- "string:browser_id=$1" "${@:2}" ;;
      esac ;;
    profile | engine)
      case "${1-}" in
        list | use | get) name="$sub.$1"; shift ;;
        *) [[ "$sub" == engine ]] && name=engine.get ;;
      esac ;;
  esac
  PAIRS=()
  case "$name" in
    open | open_split | tab.new)
      local url=""
      case "${1-}" in
        --url) url="${2-}"; (($# >= 2)) && shift 2 || shift ;;
        --url=* | url=*) url="${1#*=}"; shift ;;
        "" | -*) ;;
        *=*) ;;
        *) url="$1"; shift ;;
      esac
      [[ "$name" == tab.new && -z "$url" ]] && url="about:blank"
      if [[ -z "$url" ]]; then printf 'usage: dev browser %s <url>\n' "$name" >&2; exit 2; fi
      PAIRS+=("string:url=$url")
      while (($#)); do
        case "$1" in
          --engine | --profile) PAIRS+=("string:${1#--}=${2-}"); (($# >= 2)) && shift 2 || shift ;;
          --engine=* | --profile=*) key="${1%%=*}"; PAIRS+=("string:${key#--}=${1#*=}"); shift ;;
          *) PAIRS+=("$1"); shift ;;
        esac
      done ;;
    profile.use | engine.use | task)
      if (($#)) && [[ "$1" != *=* && "$1" != -* ]]; then
        PAIRS+=("string:${name%.use}=$1"); shift
      fi
      PAIRS+=("$@") ;;
    *) PAIRS+=("$@") ;;
  esac
  request "browser.$name" json "${PAIRS[@]}"
}

cmd_computer() {
  if [[ "${1-}" == mcp ]]; then
    local bundle script
    bundle="$(app_bundle_path)"
    script="$bundle/Contents/Resources/computer-mcp.mjs"
    if [[ -z "$bundle" || ! -f "$script" ]]; then printf 'error: computer MCP is missing from this app bundle\n' >&2; exit 1; fi
    if ! command -v node >/dev/null 2>&1; then printf 'error: computer MCP requires Node.js\n' >&2; exit 1; fi
    QUILLMORET_SOCKET_PATH="$RESOLVED_SOCKET" QUILLMORET_COMPUTER_DEV_SCRIPT="$bundle/Contents/Resources/dev-system.bash" \
      exec node "$script"
  fi
  TIMEOUT_SECONDS=280
  request computer.command json "json:argv=$(py json-list "$@")"
}

print_device_help() {
  cat <<'EOF'
dev device - Simulators and emulators on the agent's execution host

Usage:
  dev device list
  dev device open platform=ios|android id=<device-id> [--focus]
  dev device apps
  dev device app-open <bundle-or-package-id> --foreground
  dev device snapshot -i
  dev device click <ref> | fill <ref> <text> | type <text>
  dev device swipe <x1> <y1> <x2> <y2>
  dev device screenshot <path>
  dev device close
  dev device run <agent-device command> [args...]
  dev device mcp

Start with list, then open a returned ID. Open selects the device and its viewer;
app-open launches an installed app. Use run help <command> for action flags.
Local and SSH sessions use these same commands. Devices and screenshot paths
belong to the execution host: macOS supports iOS and Android; Linux supports Android.
Node.js 22+, npm, and the platform SDK/emulator must be installed on that host.
The device tools install on first use. SSH viewers require the owning Mac app
to stay connected; cloud/container viewers and Linux-to-Mac device routing are
not supported. Each terminal or Chat owns its selection. Close removes the viewer
and ends the device session, shutting down a device that open booted once no
other agent holds it. A session unused for an hour ends the same way. Lifecycle
commands return JSON.
EOF
}

cmd_device() {
  local sub="${1-}"
  case "$sub" in
    "" | help | -h | --help) print_device_help; exit 0 ;;
    mcp)
      local bundle script
      bundle="$(app_bundle_path)"
      script="${QUILLMORET_DEVICE_MCP_SCRIPT:-$bundle/Contents/Resources/device-mcp.mjs}"
      if [[ ! -f "$script" || -z "$bundle" || ! -f "$bundle/Contents/Resources/dev-system.bash" ]]; then
        printf 'error: device MCP server is missing from this app bundle\n' >&2
        exit 1
      fi
      if ! command -v node >/dev/null 2>&1; then printf 'error: device MCP requires Node.js\n' >&2; exit 1; fi
      QUILLMORET_SOCKET_PATH="$RESOLVED_SOCKET" QUILLMORET_DEVICE_DEV_SCRIPT="$bundle/Contents/Resources/dev-system.bash" \
        exec node "$script" ;;
    list | open | close)
      shift
      PAIRS=()
      while (($#)); do
        case "$1" in
          --focus) FOCUS_REQUESTED=true ;;
          --json) JSON_OUTPUT=1 ;;
          id=* | platform=*) PAIRS+=("string:$1") ;;
          *) PAIRS+=("$1") ;;
        esac
        shift
      done
      TIMEOUT_SECONDS=600
      request "device.$sub" json "${PAIRS[@]}"
      return ;;
    run)
      shift
      (($#)) || usage_error "dev device run requires an agent-device command"
      ;;
    app-open) shift; set -- open "$@" ;;
    snapshot | screenshot | click | press | fill | type | swipe | scroll | gesture | wait | back | home | apps | \
      appstate | settings | install | orientation | keyboard | alert | longpress) ;;
    *) usage_error "unknown device command: $sub" ;;
  esac
  TIMEOUT_SECONDS=620
  request device.command device "json:argv=$(py json-list "$@")"
}

# --- general commands -------------------------------------------------------------

print_help() {
  cat <<EOF
quillmoret dev CLI v${CLI_VERSION} (system-wide, agent API 1)

Usage:
  dev [GLOBAL FLAGS] <command> [args...]

Global flags:
  --instance <pid>     Target a specific Quillmoret instance (see: dev instances)
  --json               Print raw JSON-RPC result instead of a table
  -q, --quiet          Suppress non-error output
  --cwd <dir>          Hint workspace resolution by working directory
  --focus              Allow this command to reveal/select UI (default: background)

Commands connect to an already-running app. They do not launch another instance.
For an end-to-end worker example, run: dev help agent
New agents open in the main editor. --surface sidebar|utility opts into a panel.

Discovery:
  instances            List running Quillmoret.dev instances
  ping                 Show info about the resolved instance
  capabilities         List supported JSON-RPC methods

Workspaces & repos:
  workspaces           List open workspaces
  focus <workspace_id> Bring a workspace window to the front (requires --focus)
  import <path>        Open a folder as a workspace
  repos                List repositories across workspaces

Worktrees (mirror of internal dev verbs):
  list                 List worktrees
  create [name] [...]  Create a worktree; add --prompt/--prompt-file to launch an agent
    --agent <id> --model <id> --thinking <level>  Select agent and model options
    --label <name>     Group in a sidebar label (created automatically)
    --name <name> --from <revision> --repo <path> --worktree <path>
    --surface editor|sidebar|utility --interface chat|terminal --run-mode <mode>
    --prompt <text> --prompt-file <path> --timeout <seconds> --request-id <uuid>
    --from-origin --from-local --mode worktree|local|container|cloud --focus
                       Run dev create --help for defaults and examples
  label <command>      list, create, edit, remove, assign, unassign, collapse, expand
                       Run dev label --help for flags and examples
  rename <name>        Alias for agent rename (--clear to reset)
  remove <path>        Remove a worktree (--force to override dirty)
  open <path>          Activate a worktree in its window
  status <path>        Show full status for a worktree

Agents & terminals:
  agents               List all agents, including native chats, location and status
  agent create [...]   Create an agent in a new or existing worktree. See: dev agent create --help
  agent task <prompt>  Start/continue an agent (new sessions default to editor). See: dev agent task --help
  agent send --to <agent> <text>
                       Message another agent on any machine (dev agent send --help)
  agent wait --session <uuid>
                       Wait for an agent's turn to end; prints status and last message
  agent status|tail    Inspect an agent by --session (native chat or terminal)
  agent interrupt      Interrupt a session; --clear-queue removes pending messages
  agent queue|reveal|move
                       Inspect/clear messages, reveal, or move an existing agent
  agent launch-status  Recover a launch receipt by --request-id
  agent rename [...]   Set an agent's display-only name. See: dev agent rename --help
  send <term_id> <text>  Type into a terminal (also appended to .quillmoret/inbox)
  tail <term_id> [N]   Print last N lines (default 50) from a terminal
  terminals            List all terminals
  newtab [command]     Create a terminal in the caller's worktree (--worktree <id>)
  split|vsplit|hsplit  Create a pane in the caller's worktree
  session [...]       Split, run, close, focus, or list terminal sessions
  remote sessions      List Remote SSH server sessions
  remote kill <id>     Kill a Remote SSH server session
  remote sessions close --orphans
                       Kill orphaned Remote SSH server sessions

Cloud to local bridge:
  sync [down|status] [--enqueue]      Copy changed cloud source to the attached Mac (run when work is done)
  local status [--json]              Inspect this workspace's local bridge
  local exec [--timeout N] [--detach] -- command [args...]
                                     Run on the Mac; return output and exit status here
  local job status|logs|cancel <id>  Inspect an existing command (--follow for logs)
  local configure --sync on|off --commands on|off
                                     Configure local access from the Mac

Notifications & tasks:
  notify [--title <title>] [--subtitle <subtitle>] [--body <body>]
  notify <title> [body]              Show banner via the notification system
  notify --clear                     Clear the current terminal notification
  task <subcommand> ...              Forward to scheduled task service
  slack <subcommand> ...             Send Slack updates and inspect Slack tasks
  manager <subcommand> ...           Manager Agents: list, get, run, objective, link, report (dev manager help)
  memory <subcommand> ...            Manager Agent wiki: index, read, write, append, search, recent, publish
  mail <subcommand> ...              Manager Agent mail: send, inbox, read, ack, thread, log
  artifact <subcommand> ...          Artifacts: publish a page, document or diagram beside you, render,
                                     comment, share with a link or a team (dev artifact help)
  space <subcommand> ...             Spaces: Today, Board, Usage and pages of tiles (PRs, CI, checklists);
                                     create, update, and keep checklists current (dev space help)
  browser <subcommand> ...           Forward to browser automation
  computer <subcommand> ...          Open and control native apps, Linux desktops, and VNC VMs
  device --help                     Show device setup and command reference
  device list                       List simulators and emulators on this host
  device open platform=ios id=<id>   Open a device beside the agent
  device snapshot -i                Inspect the selected device accessibility tree
  device click <ref>                Tap a snapshot element
  device fill <ref> <text>          Replace text in an input
  device type <text>                Type into the focused input
  device swipe <x1> <y1> <x2> <y2> Swipe by screen coordinates
  device screenshot <path>         Save a device screenshot
  device close                     End this terminal's device session and viewer
  device run <agent-device args...> Run another supported agent-device command
  repomix [...]                      Pack the active workspace via repomix

Other:
  --version            Print CLI version
  -h, --help           Show this help

See: ${README_URL}
EOF
}

unknown_command() { usage_error "unknown command: $1" "dev help"; }

main() {
  parse_global_flags "$@"
  delegate_to_remote_session_cli "$@"
  set -- ${COMMAND_ARGS[@]+"${COMMAND_ARGS[@]}"}
  local cmd="${1-help}"
  (($#)) && shift

  # Commands that may reveal UI take --focus anywhere before a `--`.
  case "$cmd" in
    focus | open | import | remove | rm | task | repomix)
      local kept=() seen_dashes=0 word
      for word in "$@"; do
        if ((seen_dashes == 0)); then
          if [[ "$word" == --focus ]]; then FOCUS_REQUESTED=true; continue; fi
          if [[ "$word" == -- ]]; then seen_dashes=1; continue; fi
        fi
        kept+=("$word")
      done
      set -- ${kept[@]+"${kept[@]}"} ;;
  esac

  # Commands that need no app.
  case "$cmd" in
    help | --help | -h)
      if (($#)); then exec bash "${BASH_SOURCE[0]}" "$@" --help; fi
      print_help
      return 0 ;;
    --version)
      printf 'quillmoret dev CLI v%s\n' "$CLI_VERSION"
      return 0 ;;
  esac
  require_python3
  local help_word=0
  case "${1-}" in "" | help | -h | --help) help_word=1 ;; esac
  case "$cmd" in
    device) ((help_word)) && { print_device_help; return 0; } ;;
    slack) cmd_slack "$@"; return ;;
    manager | memory | mail) ((help_word)) && { print_manager_help; return 0; } ;;
    artifact | artifacts) ((help_word)) && { print_artifact_help; return 0; } ;;
    space | spaces) ((help_word)) && { print_space_help; return 0; } ;;
  esac
  case "$cmd" in
    instances) py instances; return 0 ;;
    agents) cmd_agents; return ;;
    agent) cmd_agent "$@"; return ;;
    create) cmd_agent_create 1 "$@"; return ;;
    label) cmd_label "$@"; return ;;
  esac

  case "$cmd" in
    ping | capabilities | workspaces | ws | focus | import | repos | list | ls | rename | remove | rm | open | status | \
      send | tail | terminals | terms | task | repomix | newtab | tab | split | vsplit | hsplit | session | resume | \
      remote | notify | manager | memory | mail | artifact | artifacts | space | spaces | device) ;;
    sync | local | browser | computer)
      # These hand the chosen instance on, so it is chosen here.
      resolve_instance
      refresh_cli_if_outdated
      case "$cmd" in
        sync | local) py bridge "$cmd" "$@"; return ;;
        browser) cmd_browser "$@"; return ;;
        computer) cmd_computer "$@"; return ;;
      esac ;;
    *) unknown_command "$cmd" ;;
  esac
  if [[ "$cmd" == device && "${1-}" == mcp ]]; then
    resolve_instance
    refresh_cli_if_outdated
  else
    prepare_instance
  fi
  case "$cmd" in
    ping) DEVCLI_RAW_PARAMS='{}' request instance.info json ;;
    capabilities) DEVCLI_RAW_PARAMS='{}' request capabilities methods ;;
    workspaces | ws) request workspace.list table:workspaces ;;
    focus) request workspace.focus json "workspace_id=${1?usage: dev focus <workspace_id>}" ;;
    import)
      local path="${1?usage: dev import <path>}"
      request workspace.import json "string:path=$(resolve_abs_path "$path")" ;;
    repos) request repo.list table:repos ;;
    list | ls) request worktree.list table:worktrees ;;
    rename) cmd_agent_rename "$@" ;;
    remove | rm)
      local path="${1?usage: dev remove <path>}"
      request worktree.remove json "string:path=$(resolve_abs_path "$path")" "force=${2-false}" ;;
    open | status)
      local path
      if [[ "$cmd" == open ]]; then path="${1?usage: dev open <path>}"; else path="${1?usage: dev status <path>}"; fi
      request "worktree.$cmd" json "string:path=$(resolve_abs_path "$path")" ;;
    send)
      local terminal="${1?usage: dev send <terminal_id> <text>}"
      shift
      if (($# == 0)); then printf 'usage: dev send <terminal_id> <text>\n' >&2; exit 2; fi
      request agent.send json "terminal_id=$terminal" "string:text=$*" "json:newline=true" "json:also_inbox=true" ;;
    tail)
      local terminal="${1?usage: dev tail <terminal_id> [lines]}"
      request terminal.tail tail "terminal_id=$terminal" "lines=${2-50}" ;;
    terminals | terms) request terminal.list table:terminals ;;
    task)
      local sub="${1?usage: dev task <list|run|create|delete|...>}"
      shift
      request "task.$sub" json "$@" ;;
    repomix) request repomix.pack json "$@" ;;
    newtab | tab | split | vsplit | hsplit | session | resume) cmd_terminal_control "$cmd" "$@" ;;
    remote) cmd_remote "$@" ;;
    notify) cmd_notify "$@" ;;
    manager | memory | mail) cmd_manager_family "$cmd" "$@" ;;
    artifact | artifacts) cmd_artifact "$@" ;;
    space | spaces) cmd_space "$@" ;;
    device) cmd_device "$@" ;;
  esac
}

main "$@"
exit $?

# The helper program, read by the loader above (bash stops at the exit).
: <<'PYTHON'
import json, os, sys, time
# The socket type itself: the wrapper module around it costs more start-up time
# than the whole request.
import _socket as socket

E = os.environ
MAX_RESPONSE = 16 * 1024 * 1024
SENTINEL = "quillmoret-remote-relay"


def err(line):
    sys.stderr.write(line + "\n")


def out(text):
    sys.stdout.write(text)


def die(status, *lines):
    for line in lines:
        err(line)
    sys.stdout.flush()
    sys.exit(status)


def new_uuid():
    b = bytearray(os.urandom(16))
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def timeout_seconds():
    try:
        value = float(E.get("DEVCLI_TIMEOUT") or "5")
    except ValueError:
        value = 5.0
    value = value if value > 0 else 5.0
    # Tests on a loaded machine may give every response wait a floor.
    if E.get("QUILLMORET_RUNNING_TESTS") == "1":
        try:
            value = max(value, float(E.get("QUILLMORET_TEST_MIN_WAIT_SECONDS") or "0"))
        except ValueError:
            pass
    return value


def shortest(value):
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def pretty(value, sort=True):
    return json.dumps(value, indent=2, sort_keys=sort, ensure_ascii=False)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Timeout(Exception):
    pass


class Failure(Exception):
    pass


def system_error(exc):
    return exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)


def exchange(path, line, timeout):
    """One request line out, the first response line back (bytes)."""
    deadline = time.monotonic() + timeout
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        try:
            sock.connect(path)
            sock.sendall(line.encode("utf-8"))
        except socket.timeout:
            raise Timeout()
        except OSError as exc:
            raise Failure(system_error(exc))
        buf = bytearray()
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Timeout()
            sock.settimeout(remaining)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                raise Timeout()
            except OSError as exc:
                raise Failure(system_error(exc))
            if not chunk:
                raise Failure("connection closed before a complete response")
            at = chunk.find(b"\n")
            if at >= 0:
                buf += chunk[:at]
                if len(buf) > MAX_RESPONSE:
                    raise Failure("response exceeds 16 MiB")
                return bytes(buf)
            buf += chunk
            if len(buf) > MAX_RESPONSE:
                raise Failure("response exceeds 16 MiB")
    finally:
        sock.close()


def checked_response(raw, request):
    try:
        response = json.loads(raw.decode("utf-8", "replace"))
    except ValueError:
        response = None
    if not isinstance(response, dict) or response.get("id") != request["id"]:
        raise Failure("response does not match the request ID")
    ok = response.get("ok")
    if not isinstance(ok, bool):
        raise Failure("response is missing a boolean ok field")
    if ok:
        if "result" not in response:
            raise Failure("successful response is missing its result")
        if request["method"] == "agent.create":
            result = response["result"]
            names_session = isinstance(result, dict) and (
                result.get("queued") is True
                or any(isinstance(result.get(k), str) and result.get(k).strip() for k in ("session_id", "terminal_id")))
            if not names_session:
                raise Failure("launch response does not identify an agent session")
    elif not isinstance(response.get("error"), dict):
        raise Failure("failed response is missing its error")
    return response


def launch_request_id(request):
    rid = request["params"].get("request_id") if isinstance(request.get("params"), dict) else None
    return rid if isinstance(rid, str) and rid else "unknown"


def socket_send(sock_path, request):
    """Gives the response line (text), or ends the run with status 1."""
    line = compact(request) + "\n"
    timeout = timeout_seconds()
    method = request["method"]
    if sock_path == SENTINEL:
        import subprocess  # only the transport road needs it
        transport = E.get("DEVCLI_TRANSPORT", "")
        env = dict(E)
        env["QUILLMORET_DEV_RPC_TIMEOUT"] = shortest(timeout)
        for key in [k for k in env if k.startswith("DEVCLI_")]:
            del env[key]
        try:
            done = subprocess.run([transport, "dev-rpc-stdio"], input=line.encode("utf-8"),
                                  stdout=subprocess.PIPE, env=env)
        except OSError as exc:
            die(1, "error: %s: %s" % (method, system_error(exc)))
        if done.returncode != 0:
            sys.exit(done.returncode if done.returncode > 0 else 1)
        return done.stdout.decode("utf-8", "replace")
    try:
        response = checked_response(exchange(sock_path, line, timeout), request)
    except Timeout:
        lines = ["error: %s did not respond within %s seconds." % (method, shortest(timeout))]
        if method == "agent.create":
            lines.append("request_id: " + launch_request_id(request))
            lines.append("The launch may still be running. Inspect dev agent launch-status and dev agents "
                         "before retrying; a retry can create another worker. Use --timeout for a longer wait.")
        die(1, *lines)
    except Failure as exc:
        lines = ["error: %s: %s" % (method, exc)]
        if method == "agent.create":
            lines.append("Launch outcome is unknown. Inspect dev agents before retrying. request_id: "
                         + launch_request_id(request))
        die(1, *lines)
    return compact(response) + "\n"


def ping_socket(path):
    if path == SENTINEL:
        return True
    request = {"id": new_uuid(), "method": "ping", "params": {}}
    try:
        response = checked_response(exchange(path, compact(request) + "\n", timeout_seconds()), request)
    except (Timeout, Failure):
        return False
    return response.get("ok") is True


# --- instance registry -------------------------------------------------------

def registry_entries():
    folder = E.get("DEVCLI_REGISTRY", "")
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return []
    entries = []
    for name in names:
        if not name.endswith(".json") or name == "primary.json":
            continue
        try:
            with open(os.path.join(folder, name), "rb") as f:
                entry = json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError):
            continue
        if isinstance(entry, dict):
            entries.append(entry)
    return entries


def primary_pid():
    try:
        with open(os.path.join(E.get("DEVCLI_REGISTRY", ""), "primary.json"), "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
        return data.get("pid") if isinstance(data, dict) else None
    except (OSError, ValueError):
        return None


def text_of(value):
    if value is None:
        return ""
    return value if isinstance(value, str) else compact(value)


def shell_quote(text):
    if text and all(c.isalnum() or c in "@%+=:,./-_" for c in text):
        return text
    return "'" + text.replace("'", "'\\''") + "'"


def is_live_app_socket(path):
    if not path or path == E.get("QUILLMORET_DAEMON_SOCKET_PATH", ""):
        return False
    try:
        import stat
        if not stat.S_ISSOCK(os.stat(path).st_mode):
            return False
    except OSError:
        return False
    return ping_socket(path)


def resolve():
    """Gives (socket, pid, bundle path) or ends the run with status 4."""
    wanted = E.get("DEVCLI_INSTANCE", "")
    env_socket = E.get("QUILLMORET_SOCKET_PATH", "")
    if not wanted:
        if env_socket and is_live_app_socket(env_socket):
            bundle = E.get("QUILLMORET_APP_BUNDLE_PATH", "")
            pid = ""
            for entry in registry_entries():
                if entry.get("socket") == env_socket:
                    bundle = bundle or text_of(entry.get("bundle_path"))
                    pid = text_of(entry.get("pid"))
                    break
            return env_socket, pid, bundle
        if E.get("QUILLMORET_REMOTE") == "1":
            die(4, "error: this terminal belongs to a remote Quillmoret session; dev cannot reach the Mac that owns it from here",
                "hint: reconnect from that Mac and open a new remote terminal, which puts the server's dev on PATH")
    entries = registry_entries()
    if not entries:
        die(4, "error: no running Quillmoret.dev instances found", "hint: open the app, then retry")

    def chosen(entry):
        return text_of(entry.get("socket")), text_of(entry.get("pid")), text_of(entry.get("bundle_path"))

    if wanted:
        for entry in entries:
            if text_of(entry.get("pid")) == wanted or wanted in text_of(entry.get("bundle_path")):
                if isinstance(entry.get("socket"), str) and ping_socket(entry["socket"]):
                    return chosen(entry)
        die(4, "error: no live instance matches --instance %s" % shell_quote(wanted))
    live = [e for e in entries if isinstance(e.get("socket"), str) and e["socket"] and ping_socket(e["socket"])]
    if not live:
        die(4, "error: no responsive Quillmoret.dev instance (registry stale?)")
    if len(live) == 1:
        return chosen(live[0])
    primary = primary_pid()
    for entry in live:
        if primary is not None and text_of(entry.get("pid")) == text_of(primary):
            return chosen(entry)
    die(4, "error: multiple Quillmoret.dev instances running; pass --instance <pid>", "try: dev instances")


def resolved_socket():
    sock = E.get("DEVCLI_SOCKET", "")
    if sock:
        return sock, sock != SENTINEL and bool(E.get("DEVCLI_INSTANCE")) and sock != E.get("QUILLMORET_SOCKET_PATH", "")
    sock = resolve()[0]
    foreign = bool(E.get("DEVCLI_INSTANCE")) and sock != E.get("QUILLMORET_SOCKET_PATH", "")
    return sock, foreign


# --- parameters ---------------------------------------------------------------

def coerce(key, value):
    if key == "name":
        return value
    if value.lower() in ("true", "false"):
        return value.lower() == "true"
    digits = value[1:] if value.startswith("-") else value
    if digits and all("0" <= c <= "9" for c in digits):
        return int(value)
    return value


def logical_dir(path):
    base = E.get("PWD") or os.getcwd()
    if path.startswith("~"):
        path = os.path.expanduser(path)
    full = os.path.normpath(os.path.join(base, path))
    if os.path.isdir(full) and os.access(full, os.X_OK):
        return full
    return None


def make_params(pairs, foreign):
    params = {}
    if E.get("DEVCLI_FOCUS") == "true":
        params["focus"] = True
    add_pairs(params, pairs)
    return add_context(params, foreign)


def add_pairs(params, pairs):
    for arg in pairs:
        if "=" not in arg:
            die(2, "error: expected key=value argument, got %r" % arg,
                "hint: the system-wide dev CLI takes key=value parameters, e.g. dev browser open url=https://example.com")
        key, value = arg.split("=", 1)
        if key.startswith("file:"):
            key = key[5:]
            path = os.path.expanduser(value) if value.startswith("~") else value
            try:
                with open(path, "rb") as f:
                    params[key] = f.read().decode("utf-8")
            except (OSError, UnicodeDecodeError) as exc:
                die(2, "error: cannot read %s: %s" % (value, system_error(exc)))
        elif key.startswith("string:"):
            params[key[7:]] = value
        elif key.startswith("json:"):
            key = key[5:]
            try:
                params[key] = json.loads(value)
            except ValueError as exc:
                die(2, "error: invalid JSON for %s: %s" % (key, exc))
        else:
            params[key] = coerce(key, value)
    return params


def add_context(params, foreign):
    hint = E.get("DEVCLI_CWD", "")
    explicit_cwd = bool(hint) or "cwd" in params
    context = [("workspace_id", "QUILLMORET_WORKSPACE_ID"), ("terminal_id", "QUILLMORET_TERMINAL_ID"),
               ("caller_session_id", "QUILLMORET_SESSION_ID"), ("chat_run_id", "QUILLMORET_CHAT_RUN_ID"),
               ("worktree_path", "QUILLMORET_WORKTREE_PATH")]
    if not foreign:
        for key, variable in context:
            if key == "worktree_path" and explicit_cwd:
                continue
            if E.get(variable) and key not in params:
                params[key] = E[variable]
    if "cwd" not in params:
        cwd = hint or E.get("PWD") or ""
        if cwd:
            params["cwd"] = logical_dir(cwd) or cwd
    if (explicit_cwd or foreign) and "inherit_origin" not in params:
        params["inherit_origin"] = False
    return params


# --- printers -----------------------------------------------------------------

FIXED_COLUMNS = {
    "agents": ["session_id", "location", "surface", "interface", "status", "display_name", "worktree_path"],
    "labels": ["id", "name", "color", "worktree_count", "collapsed"],
    "artifacts": ["id", "title", "kind", "version", "location", "open_threads", "updated_at"],
    "spaces": ["id", "title", "kind", "pinned", "pages", "tiles", "version", "updated_at"],
    "records": ["id", "tile", "done", "text", "author"],
}


def table(items, columns):
    cells = [[text_of(item.get(c)) if c in item else "" for c in columns] for item in items]
    widths = [max([len(c)] + [len(row[i]) for row in cells]) for i, c in enumerate(columns)]
    lines = ["  ".join(c.ljust(widths[i]) for i, c in enumerate(columns))]
    for row in cells:
        lines.append("  ".join(v.ljust(widths[i]) for i, v in enumerate(row)))
    return "\n".join(lines) + "\n"


def checked_result(text, missing_error_is_empty=False):
    if not text.strip():
        sys.exit(1)
    try:
        response = json.loads(text.splitlines()[0] if text.strip() else text)
    except ValueError:
        die(1, "error: invalid JSON response")
    if not isinstance(response, dict) or not isinstance(response.get("ok"), bool):
        die(1, "error: invalid RPC response")
    if not response["ok"]:
        error = response.get("error")
        error = error if isinstance(error, dict) else {}
        die(1, "error: %s (code %s)" % (text_of(error.get("message")), text_of(error.get("code"))))
    if "result" not in response:
        die(1, "error: response is missing its result")
    return response["result"]


def print_response(text, field):
    result = checked_result(text)
    if E.get("DEVCLI_JSON") == "1" or not field:
        out(pretty(result) + "\n")
        return
    items = result.get(field) if isinstance(result, dict) else None
    if items is None and (result is None or isinstance(result, dict)):
        items = []
    if not isinstance(items, list):
        out(pretty(result, sort=False) + "\n")
    elif not items:
        out("(no %s)\n" % field)
    elif not all(isinstance(i, dict) for i in items):
        out("".join(text_of(i) + "\n" for i in items))
    else:
        columns = FIXED_COLUMNS.get(field)
        if columns is None:
            columns = []
            for item in items:
                for key in item:
                    if key not in columns:
                        columns.append(key)
        out(table(items, columns))


def print_text_field(text, field):
    result = checked_result(text)
    value = result.get(field) if isinstance(result, dict) else None
    if E.get("DEVCLI_JSON") == "1" or not isinstance(value, str):
        out(pretty(result) + "\n")
    elif value:
        out(value if value.endswith("\n") else value + "\n")


def print_methods(text):
    result = checked_result(text)
    methods = result.get("methods") if isinstance(result, dict) else None
    if E.get("DEVCLI_JSON") == "1" or not isinstance(methods, list):
        out(pretty(result) + "\n")
        return
    out("".join(text_of(m) + "\n" for m in methods))


def print_tail(text):
    try:
        response = json.loads(text)
    except ValueError:
        response = None
    if isinstance(response, dict) and response.get("ok") is False:
        error = response.get("error") if isinstance(response.get("error"), dict) else {}
        die(1, "error: " + text_of(error.get("message")))
    result = checked_result(text)
    if E.get("DEVCLI_JSON") == "1":
        out(pretty(result) + "\n")
        return
    lines = result.get("lines") if isinstance(result, dict) else None
    if not lines:
        err("(no scrollback available for this terminal yet)")
        return
    out("".join(text_of(l) + "\n" for l in lines))


def print_render(text):
    result = checked_result(text)
    if not isinstance(result, dict):
        result = {"result": result}
    png = result.pop("png_base64", None)
    target = E.get("DEVCLI_RENDER_OUT", "")
    if target:
        try:
            folder = os.path.dirname(target)
            if folder:
                os.makedirs(folder, exist_ok=True)
            if isinstance(png, str):
                import base64
                data = base64.b64decode(png, validate=True)
            else:
                with open(text_of(result.get("image")), "rb") as f:
                    data = f.read()
            with open(target, "wb") as f:
                f.write(data)
        except (OSError, ValueError) as exc:
            die(1, "error: cannot write %s: %s" % (target, system_error(exc)))
        result["image"] = target
    if E.get("DEVCLI_JSON") == "1":
        out(pretty(result) + "\n")
        return
    size = "%sx%s px" % tuple(text_of(result.get(k)) or "?" for k in ("width", "height"))
    out(text_of(result.get("image")) + "\n" + size + "\n")
    errors = result.get("errors")
    for entry in errors if isinstance(errors, list) else []:
        err("page error: " + text_of(entry))


def app_error(text, default):
    try:
        response = json.loads(text)
    except ValueError:
        return None
    if isinstance(response, dict) and response.get("ok") is False:
        error = response.get("error") if isinstance(response.get("error"), dict) else {}
        return text_of(error.get("message")) or default
    return None


def print_pane(text):
    failed = app_error(text, "Terminal creation failed")
    if failed is not None:
        die(1, "error: " + failed)
    result = checked_result(text)
    tid = result.get("terminal_id") if isinstance(result, dict) else None
    if not isinstance(tid, str) or not tid:
        die(1, "error: creation response omitted terminal_id")
    out("Created new pane: " + tid.lower() + "\n")


def print_sessions(text):
    failed = app_error(text, "Session list failed")
    if failed is not None:
        die(1, "error: " + failed)
    result = checked_result(text)
    if isinstance(result, dict) and result.get("terminal_id"):
        out(text_of(result["terminal_id"]) + "\n")
        return
    terminals = result.get("terminals") if isinstance(result, dict) else None
    out("".join(text_of(t) + "\n" for t in terminals) if isinstance(terminals, list) else "")


def print_device(text):
    if E.get("DEVCLI_JSON") == "1":
        print_response(text, "")
        return
    failed = app_error(text, "Device command failed")
    if failed is not None:
        die(1, "error: " + failed)
    result = checked_result(text)
    if isinstance(result, dict):
        if isinstance(result.get("stdout"), str):
            out(result["stdout"])
        if isinstance(result.get("stderr"), str):
            sys.stderr.write(result["stderr"])


def emit(text, printer):
    if printer == "raw":
        out(text if text.endswith("\n") or not text else text + "\n")
    elif printer == "json":
        print_response(text, "")
    elif printer.startswith("table:"):
        print_response(text, printer[6:])
    elif printer.startswith("text:"):
        print_text_field(text, printer[5:])
    elif printer == "methods":
        print_methods(text)
    elif printer == "tail":
        print_tail(text)
    elif printer == "render":
        print_render(text)
    elif printer == "pane":
        print_pane(text)
    elif printer == "sessions":
        print_sessions(text)
    elif printer == "device":
        print_device(text)
    else:
        die(2, "error: unknown printer " + printer)


def request_params(pairs, foreign):
    raw = E.get("DEVCLI_RAW_PARAMS")
    if raw is None:
        return make_params(pairs, foreign)
    try:
        params = json.loads(raw or "{}")
    except ValueError as exc:
        die(2, "error: invalid params json: %s" % exc)
    return params


# --- cloud-to-local bridge ------------------------------------------------------

class BridgeError(Exception):
    pass


def bridge_exit(message):
    die(75, "error: " + message)


def bridge_call(context, method, extra, timeout):
    params = dict(context)
    params.update(extra)
    request = {"id": new_uuid(), "method": method, "params": params}
    line = (compact(request) + "\n").encode("utf-8")
    sock = E.get("DEVCLI_SOCKET", "")
    if sock == SENTINEL:
        import subprocess
        env = {k: v for k, v in E.items() if not k.startswith("DEVCLI_")}
        env["QUILLMORET_DEV_RPC_TIMEOUT"] = str(int(timeout))
        try:
            child = subprocess.Popen([E.get("DEVCLI_TRANSPORT", ""), "dev-rpc-stdio"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        except OSError as exc:
            raise BridgeError(system_error(exc))
        try:
            raw, errors = child.communicate(line, timeout=timeout + 20)
        except subprocess.TimeoutExpired:
            raw, errors = b"", b""
        finally:
            # Killed after its time is up (or on Ctrl-C), and always reaped.
            if child.poll() is None:
                child.kill()
            child.wait()
        if child.returncode != 0:
            raise BridgeError(errors.decode("utf-8", "replace").strip() or "bridge transport failed")
        raw = raw.split(b"\n", 1)[0]
    else:
        try:
            raw = exchange(sock, line.decode("utf-8"), timeout)
        except Timeout:
            raise BridgeError("bridge request timed out after %s seconds" % shortest(timeout))
        except Failure as exc:
            text = str(exc)
            if text == "connection closed before a complete response":
                text = "bridge connection closed before its response"
            elif text == "response exceeds 16 MiB":
                text = "bridge response exceeds its size limit"
            raise BridgeError(text)
    try:
        response = json.loads(raw.decode("utf-8", "replace"))
    except ValueError:
        response = None
    if not isinstance(response, dict) or response.get("id") != request["id"] or not isinstance(response.get("ok"), bool):
        raise BridgeError("invalid bridge response")
    if not response["ok"]:
        error = response.get("error") if isinstance(response.get("error"), dict) else {}
        raise BridgeError(text_of(error.get("message")) or "bridge request failed")
    return response.get("result")


def bridge_options(words, allowed_values, allowed_flags):
    """Splits --json, --workspace and the command's own options from the words."""
    opts = {"json": E.get("DEVCLI_JSON") == "1"}
    rest = []
    i = 0
    while i < len(words):
        word = words[i]
        if word == "--":
            rest.extend(words[i:])
            break
        name, has_eq, value = word.partition("=")
        if word == "--json":
            opts["json"] = True
        elif name == "--workspace" or name in allowed_values:
            if not has_eq:
                if i + 1 >= len(words):
                    die(2, "error: %s needs a value" % name)
                i += 1
                value = words[i]
            opts[name] = value
        elif word in allowed_flags:
            opts[word] = True
        elif word.startswith("-"):
            die(2, "error: unknown option: %s" % word)
        else:
            rest.append(word)
        i += 1
    return opts, rest


def with_workspace(opts, extra):
    if "--workspace" in opts:
        extra["cloud_workspace_id"] = opts["--workspace"]
    return extra


def follow_events(context, opts, job_id, follow, for_exec):
    stdout_offset = stderr_offset = 0
    collected = [bytearray(), bytearray()]
    while True:
        result = bridge_call(context, "bridge.command.events",
                             with_workspace(opts, {"job_id": job_id, "stdout_offset": stdout_offset,
                                                   "stderr_offset": stderr_offset}), 30)
        if not isinstance(result, dict):
            raise BridgeError("invalid bridge response")
        import base64
        try:
            chunks = [base64.b64decode(result.get(k) or "", validate=True) for k in ("stdout_base64", "stderr_base64")]
        except (ValueError, TypeError):
            raise BridgeError("invalid bridge response")
        for n, chunk in enumerate(chunks):
            if opts["json"]:
                collected[n] += chunk
            elif chunk:
                stream = sys.stdout.buffer if n == 0 else sys.stderr.buffer
                stream.write(chunk)
                stream.flush()
        stdout_offset = result.get("stdout_offset", stdout_offset + len(chunks[0]))
        stderr_offset = result.get("stderr_offset", stderr_offset + len(chunks[1]))
        more = bool(result.get("stdout_more")) or bool(result.get("stderr_more"))
        active = result.get("status") in ("preparing", "running")
        if not more and (not follow or not active):
            break
        if not more:
            time.sleep(0.5)
    if opts["json"]:
        shown = dict(result)
        shown["stdout"] = collected[0].decode("utf-8", "replace")
        shown["stderr"] = collected[1].decode("utf-8", "replace")
        out(pretty(shown) + "\n")
    else:
        if result.get("error"):
            err("error: " + text_of(result["error"]))
        elif result.get("log_notice"):
            err(text_of(result["log_notice"]))
        if result.get("truncated"):
            err("warning: local command output is incomplete (output limit or storage failure).")
    if not for_exec:
        return 0
    if result.get("status") == "completed":
        code = result.get("exit_code")
        if isinstance(code, int) and not isinstance(code, bool):
            return code
        signal_number = result.get("signal")
        if isinstance(signal_number, int) and not isinstance(signal_number, bool):
            return 128 + signal_number
    return 75


LOCAL_HELP = [
    "dev local status [--json]",
    "dev local exec [--timeout seconds] [--detach] [--json] -- command [args...]",
    "dev local job status|logs|cancel <job-id> [--follow] [--json]",
    "dev local configure [--sync on|off] [--commands on|off] [--workspace id]",
    "Configuration runs on the Mac. Local execution stays in the current cloud conversation.",
]


def bridge_sync(context, words):
    opts, rest = bridge_options(words, (), ("--enqueue",))
    action = rest[0] if rest else "down"
    if action not in ("down", "status") or len(rest) > 1:
        die(2, "error: usage: dev sync [down|status] [--enqueue]")
    enqueue = bool(opts.get("--enqueue"))
    method = "cloud.sync.status" if action == "status" else "cloud.sync.request"
    try:
        result = bridge_call(context, method, with_workspace(opts, {"enqueue": enqueue}), 180)
    except BridgeError as exc:
        bridge_exit(str(exc))
    out(pretty(result) + "\n")
    applied = isinstance(result, dict) and result.get("status") == "applied"
    return 0 if action == "status" or enqueue or applied else 75


def bridge_exec(context, words):
    opts, rest = bridge_options(words, ("--timeout", "--directory", "--request-id"), ("--detach",))
    if not rest or rest[0] != "--":
        die(2, "error: Put -- before the executable and its arguments")
    argv = rest[1:]
    if not argv:
        die(2, "error: A command is required")
    try:
        timeout = int(opts.get("--timeout", "300"))
        if timeout < 1:
            raise ValueError
    except ValueError:
        die(2, "error: --timeout must be a whole number of seconds")
    request_id = opts.get("--request-id") or new_uuid()
    start = {"request_id": request_id, "argv": argv, "relative_cwd": opts.get("--directory", "."), "timeout": timeout}
    try:
        started = bridge_call(context, "bridge.command.start", with_workspace(opts, start), 30)
    except BridgeError as exc:
        err("Local job ID: %s. Inspect it before retrying; the start may have reached the Mac." % request_id)
        bridge_exit(str(exc))
    if opts.get("--detach"):
        out(pretty(started) + "\n")
        return 0
    job_id = started.get("job_id") if isinstance(started, dict) and started.get("job_id") else request_id
    import signal
    try:
        return follow_events(context, opts, job_id, True, True)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            bridge_call(context, "bridge.command.cancel", with_workspace(opts, {"job_id": job_id}), 30)
        except BridgeError as exc:
            err("error: " + str(exc))
        return 130
    except BridgeError as exc:
        err("Local job ID: %s. The command was not automatically retried." % job_id)
        bridge_exit(str(exc))


def bridge_local(context, words):
    if not words or words[0] in ("--help", "-h", "help"):
        out("\n".join(LOCAL_HELP) + "\n")
        return 0
    command, words = words[0], words[1:]
    try:
        if command == "status":
            opts, rest = bridge_options(words, (), ())
            result = bridge_call(context, "bridge.status", with_workspace(opts, {}), 30)
        elif command == "configure":
            opts, rest = bridge_options(words, ("--sync", "--commands"), ())
            if E.get("DEVCLI_TRANSPORT") and E.get("DEVCLI_SOCKET") == SENTINEL:
                die(2, "error: Configure local access from the Mac, not from a cloud agent")
            extra = {}
            for option, key in (("--sync", "automatic"), ("--commands", "commands")):
                if option in opts:
                    if opts[option] not in ("on", "off"):
                        die(2, "error: %s must be on or off" % option)
                    extra[key] = opts[option] == "on"
            result = bridge_call(context, "bridge.configure", with_workspace(opts, extra), 30)
        elif command == "exec":
            return bridge_exec(context, words)
        elif command == "job":
            opts, rest = bridge_options(words, (), ("--follow",))
            if len(rest) != 2 or rest[0] not in ("status", "logs", "cancel"):
                die(2, "error: usage: dev local job status|logs|cancel <job-id> [--follow] [--json]")
            action, job_id = rest
            if action == "logs":
                return follow_events(context, opts, job_id, bool(opts.get("--follow")), False)
            method = "bridge.command.status" if action == "status" else "bridge.command.cancel"
            result = bridge_call(context, method, with_workspace(opts, {"job_id": job_id}), 30)
        else:
            bridge_exit("Unknown local command. Run dev local --help.")
    except BridgeError as exc:
        bridge_exit(str(exc))
    out(pretty(result) + "\n")
    return 0


def bridge(argv):
    family, words = argv[0], argv[1:]
    context = add_context({}, resolved_socket_foreign())
    try:
        status = bridge_sync(context, words) if family == "sync" else bridge_local(context, words)
    except KeyboardInterrupt:
        status = 130
    sys.stdout.flush()
    sys.exit(status)


def main(argv):
    command = argv[0] if argv else ""
    if command == "resolve":
        out("\0".join(resolve()) + "\0")
    elif command == "ping":
        sys.exit(0 if ping_socket(argv[1]) else 1)
    elif command == "live-socket":
        sys.exit(0 if is_live_app_socket(argv[1]) else 1)
    elif command == "params":
        out(compact(make_params(argv[1:], resolved_socket_foreign())) + "\n")
    elif command == "call":
        method, printer, pairs = argv[1], argv[2], argv[3:]
        if E.get("DEVCLI_RAW_PARAMS") is not None:
            params = request_params(pairs, False)
            sock, _ = resolved_socket()
        else:
            sock, foreign = resolved_socket()
            params = request_params(pairs, foreign)
        if not isinstance(params, dict):
            die(2, "error: invalid params json: params must be an object")
        request = {"id": new_uuid(), "method": method, "params": params}
        emit(socket_send(sock, request), printer)
    elif command == "print":
        emit(sys.stdin.read(), argv[1])
    elif command == "instances":
        entries = registry_entries()
        if E.get("DEVCLI_JSON") == "1":
            out(pretty(entries) + "\n")
        elif not entries:
            out("(no running instances)\n")
        else:
            out(table(entries, ["pid", "version", "bundle_path", "socket", "started_at"]))
    elif command == "field":
        # The response on stdin; prints result[field] as text (empty when absent).
        try:
            response = json.loads(sys.stdin.read())
            value = response.get("result", {}).get(argv[1])
        except (ValueError, AttributeError):
            value = None
        out(value if isinstance(value, str) else "")
    elif command == "settled":
        # Exit 0 when the wait answer ends the wait (not ok, or settled).
        try:
            response = json.loads(sys.stdin.read())
        except ValueError:
            sys.exit(0)
        if not isinstance(response, dict) or response.get("ok") is not True:
            sys.exit(0)
        result = response.get("result")
        sys.exit(0 if isinstance(result, dict) and result.get("settled") is True else 1)
    elif command == "capable":
        try:
            response = json.loads(sys.stdin.read())
            revision = response["result"]["revision"] if response.get("ok") is True else 0
            ok = isinstance(revision, (int, float)) and not isinstance(revision, bool) and revision >= 1
        except (ValueError, KeyError, TypeError, AttributeError):
            ok = False
        sys.exit(0 if ok else 1)
    elif command == "params-exact":
        out(compact(add_pairs({}, argv[1:])) + "\n")
    elif command == "bridge":
        bridge(argv[1:])
    elif command == "json-list":
        out(compact(argv[1:]))
    elif command == "read-text":
        # A UTF-8 file's text and "x" (so the shell keeps trailing newlines);
        # the reason and status 1 when it cannot be read.
        try:
            with open(argv[1], "rb") as f:
                out(f.read().decode("utf-8") + "x")
        except (OSError, UnicodeDecodeError) as exc:
            out(system_error(exc))
            sys.exit(1)
    elif command == "send":
        try:
            request = json.loads(sys.stdin.read())
        except ValueError as exc:
            die(2, "error: invalid request json: %s" % exc)
        if not isinstance(request, dict):
            die(2, "error: invalid request json: not an object")
        emit(socket_send(E.get("DEVCLI_SOCKET", ""), request), "raw")
    else:
        die(2, "error: unknown helper command " + command)


def resolved_socket_foreign():
    sock = E.get("DEVCLI_SOCKET", "")
    return bool(E.get("DEVCLI_INSTANCE")) and sock != SENTINEL and sock != E.get("QUILLMORET_SOCKET_PATH", "")


main(sys.argv[1:])
PYTHON
