# Sourced by the project's scripts: apt_get runs apt-get (as root, through
# sudo when needed, non-interactive) and waits for the package manager's locks
# rather than failing on them. On a fresh machine an automatic update often
# holds them for minutes: dpkg's lock is waited for by apt itself
# (DPkg::Lock::Timeout); the package lists' lock, which `apt-get update`
# takes, is not, so a run that names a held lock is tried again, for at most
# APT_LOCK_WAIT seconds (15 minutes by default) in all.

apt_get() {
    local wait="${APT_LOCK_WAIT:-900}" start=$SECONDS err rc
    local run=(env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$wait")
    [[ $(id -u) -eq 0 ]] || run=(sudo "${run[@]}")
    err="$(mktemp)"
    while :; do
        rc=0
        # Its errors are kept in a file, and shown once it has ended: a
        # process substitution's tee gives no pid to wait for (bash leaves $!
        # unset when the command is not a builtin, which set -u makes fatal).
        "${run[@]}" "$@" 2>"$err" || rc=$?
        cat "$err" >&2
        if ((rc == 0)) || ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$err" ||
            ((SECONDS - start >= wait)); then
            rm -f "$err"
            return "$rc"
        fi
        echo "apt-get: the package manager is busy (another install or an automatic update); waiting" >&2
        sleep 5
    done
}
