# shellcheck shell=sh
# What the system checks and CI share on this machine's side; sourced, not run. The checks
# themselves run inside Debian roots of each release that root.sh makes.
#
# Needs root for everything but install_missing's look-up.

# Where this file is: beside the script that sources it, or in tests/system of the tree whose
# .ci/ script does; a caller elsewhere sets system_dir first.
if [ -z "${system_dir:-}" ]; then
    system_dir=$(cd "$(dirname "$0")" && pwd)
    case $system_dir in
        */tests/system) ;;
        *) system_dir=$(cd "$system_dir/../tests/system" && pwd) ;;
    esac
fi

# The releases the package is built and checked for, oldest first, from the table of releases.
release_table=$system_dir/releases
# shellcheck disable=SC2034 # for the scripts that source this file
releases=$(awk '!/^#/ && NF && $1 != "codename" { print $1 }' "$release_table")

# The value in column $2 (a name of the table's header) of release $1's row.
release_field() {
    awk -v release="$1" -v column="$2" '
        /^#/ || !NF { next }
        $1 == "codename" { for (i = 1; i <= NF; i++) if ($i == column) field = i; next }
        $1 == release && field { print $field; found = 1; exit }
        END { exit !found }' "$release_table" ||
        { echo "lib.sh: the table of releases has no $2 for release $1" >&2; return 1; }
}

# The Debian mirror this machine's apt uses, deb.debian.org where it names none. Only the
# address is taken: a root's suites are its release's.
debian_mirror() {
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        tr ' ' '\n' | grep -E '/debian/?$' | head -n 1) || true
    [ -n "$mirror" ] || mirror=$(sed -n 's/^deb  *\(\[[^]]*\]  *\)\{0,1\}\([^ ]*\/debian\/\{0,1\}\) .*/\2/p' \
        /etc/apt/sources.list 2>/dev/null | head -n 1) || true
    mirror=${mirror:-http://deb.debian.org/debian}
    echo "${mirror%/}"
}

# Installs those of the packages given that this machine lacks, without a question.
install_missing() {
    missing=""
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing="$missing $package"
    done
    [ -n "$missing" ] || return 0
    echo "== installing$missing"
    if [ -z "${apt_updated:-}" ]; then
        timeout 600 apt-get update -q
        apt_updated=yes
    fi
    # shellcheck disable=SC2086 # one word a package
    DEBIAN_FRONTEND=noninteractive timeout 3600 apt-get -o DPkg::Lock::Timeout=600 install -y -q \
        --no-install-recommends $missing
}

# The roots of release $1, one for each kind of check, each made in one place (root.sh) and
# shared by every check of its kind, so that a machine keeps few of them.
#
# checks_root: the installed packages' checks. systemd to boot it under, what the autopkgtest
# and its tests need, the package checks' tools, lintian, the arm64 and armhf C++ libraries
# that qemu-user runs those packages' programs on, and what the office and the boards run on
# (systemd-journal-remote, stunnel4, openssl) with curl for the office's test.
checks_root() {
    sh "$system_dir/root.sh" --arch amd64,arm64,armhf \
        --include systemd-sysv,dbus,perl,iproute2,mount,autopkgtest,devscripts,binutils,file,man-db,dpkg-dev,lintian,qemu-user-static,libc6:arm64,libstdc++6:arm64,libc6:armhf,libstdc++6:armhf,systemd-journal-remote,stunnel4,openssl,curl \
        checks "$1"
}

# minbase_root: a fresh minimal system, as piuparts and a new user meet it, with systemd, as
# every system the packages are for has it: the office's and the boards' packages depend on
# it (through systemd-journal-remote), and installed and purged with them it would leave
# folders and links of its own behind.
minbase_root() {
    sh "$system_dir/root.sh" --variant minbase --include systemd minbase "$1"
}

# tools_root: the build's dependencies and the tools that work on the source: reprotest's two
# builds, and that release's clang-format, clang-tidy and cppcheck.
tools_root() {
    sh "$system_dir/root.sh" --variant buildd --build-deps \
        --include reprotest,faketime,git,clang,clang-format,clang-tidy,cppcheck,cmake,man-db tools "$1"
}

# A new scratch directory $work, named after $1, that goes when the script ends, also when a
# signal ends it: the shell runs its EXIT trap only on an exit, so the signals become one. A
# script that makes more than one loses none of them.
make_work() {
    work=$(mktemp -d "/var/tmp/serial_forwarder_$1.XXXXXX")
    works="${works:-} $work"
    # shellcheck disable=SC2016 # expanded when the script ends; mktemp's names hold no blank
    trap 'rm -rf $works' EXIT
    trap 'exit 143' HUP INT TERM
}

# A fresh copy of tarball $1 in the new directory $2.
unpack_root() {
    mkdir "$2"
    tar -C "$2" -xf "$1"
}

# Runs the command given in a control group of its own, beneath this process's in the
# hierarchies systemd keeps its groups in, and removes the group when the command ends. A
# container started without a scope of its own puts its system in the group "payload" beneath
# its caller's, so two containers started from the same group would share it, and two booted
# systems would start, kill and remove each other's units: nspawn below runs every container
# through it.
own_group() {
    own_name=serial_forwarder_nspawn.$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
    own_dirs=""
    while IFS=: read -r _ own_controllers own_path; do
        case $own_controllers in
            name=systemd) own_base=$(findmnt -n -t cgroup -o TARGET,OPTIONS |
                awk '$2 ~ /(^|,)name=systemd(,|$)/ { print $1; exit }') ;;
            "") own_base=$(findmnt -n -t cgroup2 -o TARGET | head -n 1) ;;
            *) continue ;;
        esac
        [ -n "$own_base" ] || continue
        own_dir=${own_base}${own_path%/}/$own_name
        mkdir "$own_dir" || return 1
        own_dirs="$own_dirs $own_dir"
    done < /proc/self/cgroup
    own_status=0
    # shellcheck disable=SC2016 # expanded by the shell that moves itself into the groups
    sh -c 'for dir in $1; do echo $$ > "$dir/cgroup.procs" || exit 1; done; shift; exec "$@"' \
        sh "$own_dirs" "$@" || own_status=$?
    for own_dir in $own_dirs; do
        find "$own_dir" -depth -type d -exec rmdir {} + 2> /dev/null || true
    done
    return "$own_status"
}

# systemd-nspawn with the options given, in a control group of its own, ended after $1 seconds.
# Every container here is started through it.
nspawn() {
    nspawn_limit=$1
    shift
    own_group timeout "$nspawn_limit" systemd-nspawn --quiet --register=no --keep-unit "$@"
}

# Runs the command after the root's directory $2 in it, with the network of its own, not
# booted, ended after $1 seconds; more systemd-nspawn options may come first, before "--".
in_root() {
    in_root_limit=$1
    in_root_dir=$2
    shift 2
    in_root_options=""
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        in_root_options="$in_root_options $1"
        shift
    done
    [ "${1:-}" = -- ] && shift
    # shellcheck disable=SC2086 # the options are words
    nspawn "$in_root_limit" --private-network --pipe $in_root_options -D "$in_root_dir" "$@" < /dev/null
}
