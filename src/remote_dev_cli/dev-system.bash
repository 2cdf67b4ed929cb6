#!/usr/bin/env bash
# quillmoret dev CLI, system script (version __QUILLMORET_CLI_VERSION__).
# The dev command line writes this file out and runs it for every command
# that it does not handle itself.

CLI_VERSION="__QUILLMORET_CLI_VERSION__"
# An unstamped copy (run straight from the source tree) calls itself "dev".
case "$CLI_VERSION" in
  "__QUILLMORET_"*) CLI_VERSION="dev" ;;
esac

main() {
  case "${1-}" in
    --version)
      printf 'quillmoret dev CLI v%s\n' "$CLI_VERSION"
      return 0
      ;;
  esac
  printf 'error: unknown command: %s\n' "${1-}" >&2
  printf 'try: dev help\n' >&2
  return 2
}

main "$@"
exit $?
