#!/usr/bin/env bash
# The layout check of the C and C++ sources: every tracked *.c, *.cpp and *.h
# (git ls-files) against clang-format-14 and the root's .clang-format.
#   tools/format_check.sh           name each file the formatter would change,
#                                   with how many lines; fail if there is any
#   tools/format_check.sh --diff    the same, with the changes it would make
#   tools/format_check.sh --apply   format those files in place
# clang-format-14 is installed (Debian package) when it is missing: other
# versions lay some constructs out differently, so the check names one.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/apt_get.sh
source "$ROOT/tools/apt_get.sh"
CLANG_FORMAT=clang-format-14

usage() {
    sed -n '2,/^set /{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
}

mode=check
case "${1:-}" in
    "") ;;
    --diff) mode="diff" ;;
    --apply) mode="apply" ;;
    -h | --help)
        usage
        exit 0
        ;;
    *)
        usage >&2
        exit 2
        ;;
esac
if (($# > 1)); then
    usage >&2
    exit 2
fi

if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
    echo "format_check: installing $CLANG_FORMAT" >&2
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "$CLANG_FORMAT" >/dev/null
    command -v "$CLANG_FORMAT" >/dev/null 2>&1 || {
        echo "format_check: $CLANG_FORMAT is not on PATH after its installation" >&2
        exit 2
    }
fi

cd "$ROOT"
[[ -f .clang-format ]] || {
    echo "format_check: no .clang-format in $ROOT" >&2
    exit 2
}
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
if ((${#files[@]} == 0)); then
    echo "format_check: git lists no C or C++ source in $ROOT" >&2
    exit 2
fi

formatted="$(mktemp)"
trap 'rm -f "$formatted"' EXIT
changed=()
for file in "${files[@]}"; do
    # A file clang-format cannot read or parse fails the check rather than
    # passing unlooked-at.
    if ! "$CLANG_FORMAT" --style=file "$file" >"$formatted"; then
        echo "format_check: $CLANG_FORMAT failed on $file" >&2
        exit 2
    fi
    cmp -s "$file" "$formatted" && continue
    changed+=("$file")
    lines="$(diff "$file" "$formatted" | grep -c '^[<>]' || true)"
    case "$mode" in
        check) printf '%s: %s lines\n' "$file" "$lines" ;;
        diff) diff -u --label "$file" --label "$file (formatted)" "$file" "$formatted" || true ;;
        apply)
            cp "$formatted" "$file"
            printf 'formatted %s (%s lines)\n' "$file" "$lines"
            ;;
    esac
done

if ((${#changed[@]} == 0)); then
    echo "format_check: ${#files[@]} files laid out as .clang-format says"
    exit 0
fi
if [[ "$mode" == apply ]]; then
    echo "format_check: formatted ${#changed[@]} of ${#files[@]} files"
    exit 0
fi
echo "format_check: ${#changed[@]} of ${#files[@]} files differ from .clang-format;" \
    "tools/format_check.sh --apply formats them" >&2
exit 1
