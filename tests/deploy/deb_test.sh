#!/usr/bin/env bash
# The Debian package: `make deb` builds it from a copy of the tree, leaving the
# tree as it was; lintian passes it; its Build-Depends are the install script's
# build packages and its version is the project's. Then, unless /etc/quarn
# exists (purging would take it), and when CI is set (a throwaway machine) or
# neither a quarn package nor a running systemd is on this one, the package is
# installed, checked (files, user, unit), its server run as user quarn with
# the configuration where the unit looks for it, removed, installed again and
# purged: the configuration survives removal and reinstallation, and purging
# leaves only the site tree and the user. Whatever happens, the machine is
# left as it was found.
# Usage: deb_test.sh <source dir>
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

source_dir=$1
cd "$source_dir"

# --- The package's metadata against the project's own --------------------

version=$(sed -n 's/^project(quarn VERSION \([0-9][0-9.]*\) LANGUAGES CXX)$/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "CMakeLists.txt has no project(quarn VERSION ...) line"
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[[ $changelog_version == "$version" ]] ||
    fail "debian/changelog is at $changelog_version, CMakeLists.txt at $version"
grep -q -F "quarn_${version}_" README.md || fail "README.md does not name the package of version $version"
pass "version $version in CMakeLists.txt, debian/changelog and README.md"

# The packages of one list, one a line, sorted: the build group of the install
# script less build-essential (the package builders bring it), and the
# control file's Build-Depends less what debhelper provides.
script_build_packages=$(sed -n '/^build_packages=(/,/^)/p' scripts/install-deps |
    sed -e '1d' -e '$d' -e 's/#.*//' | tr -s ' \t' '\n\n' | grep -v -x -e '' -e build-essential | sort)
control_build_depends=$(sed -n '/^Build-Depends:/,/^[^ ]/p' debian/control | sed -e 's/^Build-Depends://' -e '/^[^ ]/d' |
    tr ',' '\n' | sed -e 's/(.*)//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' |
    grep -v -x -e '' -e 'debhelper-compat' -e 'dh-sequence-.*' | sort)
[[ -n $script_build_packages ]] || fail "no build_packages found in scripts/install-deps"
if [[ $script_build_packages != "$control_build_depends" ]]; then
    fail "Build-Depends and the install script's build packages differ (< script, > control):
$(diff <(echo "$script_build_packages") <(echo "$control_build_depends") || true)"
fi
pass "Build-Depends are the install script's build packages"

# --- Build and lint ----------------------------------------------------------

tree_state() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then git status --porcelain --untracked-files=all; fi
}
tree_before=$(tree_state)
make deb >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; fail "make deb failed"; }
[[ $(tree_state) == "$tree_before" ]] || fail "make deb changed the tree:
$(diff <(echo "$tree_before") <(tree_state) || true)"
deb=$source_dir/build/deb/quarn_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "make deb left no $deb"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "the package's version is not $version"
pass "make deb built $(basename "$deb") and left the tree as it was"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
if grep -E '^\./(srv|etc)/' <<<"$contents"; then fail "the package ships files under /srv or /etc"; fi
pass "nothing shipped under /srv or /etc"

lintian_output=$(lintian --fail-on error,warning "${deb%.deb}.changes" "build/deb/quarn_$version.dsc" 2>&1) ||
    fail "lintian: $lintian_output"
lintian_output=$(grep -v -x 'running with root privileges is not recommended!' <<<"$lintian_output" || true)
pass "lintian: no error, no warning${lintian_output:+ (but: $lintian_output)}"

# --- Install, run, remove, purge ----------------------------------------------

package_state=$(dpkg-query -W -f='${db:Status-Status}' quarn 2>/dev/null || true)
if [[ -z ${CI:-} && -n $package_state && $package_state != not-installed ]]; then
    echo "skipped installing: a quarn package is known to dpkg on this machine ($package_state) and CI is not set"
    exit 0
fi
if [[ -z ${CI:-} && -d /run/systemd/system ]]; then
    echo "skipped installing: systemd runs this machine, and installing would start the service here"
    exit 0
fi
if [[ -e /etc/quarn ]]; then
    echo "skipped installing: /etc/quarn exists, and purging the package would remove the configuration in it"
    exit 0
fi
[[ $(id -u) -eq 0 ]] || { echo "skipped installing: dpkg -i needs root"; exit 0; }

user_existed=no
getent passwd quarn >/dev/null && user_existed=yes
group_existed=no
getent group quarn >/dev/null && group_existed=yes
# Everything named quarn that the package could leave behind.
quarn_paths() {
    find /etc /usr /var/lib /srv -xdev -path '*quarn*' -print 2>/dev/null | sort
}
paths_before=$(quarn_paths)
# The site tree the installed server serves: outside $work, which only root
# may enter.
shared=$(mktemp -d)
chmod 755 "$shared"

# dpkg <arguments>: dpkg itself, waiting up to a minute for the lock that an
# apt-get elsewhere on the machine may hold.
dpkg() {
    local output tries
    for ((tries = 0; tries < 60; ++tries)); do
        if output=$(command dpkg "$@" 2>&1); then
            echo "$output"
            return 0
        fi
        [[ $output == *"lock"* ]] || break
        sleep 1
    done
    echo "$output"
    return 1
}

put_machine_back() {
    local status=$?
    end_started_processes
    local state
    state=$(dpkg-query -W -f='${db:Status-Status}' quarn 2>/dev/null || true)
    if [[ -n $state && $state != not-installed ]]; then
        dpkg --purge quarn >/dev/null || echo "could not purge quarn" >&2
    fi
    rm -rf /etc/quarn "$shared"
    if [[ $user_existed == no ]] && getent passwd quarn >/dev/null; then userdel quarn; fi
    if [[ $group_existed == no ]] && getent group quarn >/dev/null; then groupdel quarn; fi
    exit "$status"
}
trap put_machine_back EXIT

install_output=$(dpkg -i "$deb" 2>&1) || fail "dpkg -i: $install_output"
grep -q 'starts once /etc/quarn/config.toml exists' <<<"$install_output" ||
    fail "installing without a configuration says nothing of /etc/quarn/config.toml: $install_output"

for file in /usr/bin/quarn /lib/systemd/system/quarn.service /usr/lib/sysusers.d/quarn.conf \
    /usr/share/man/man8/quarn.8.gz /usr/share/doc/quarn/README.md /usr/share/doc/quarn/copyright \
    /usr/share/quarn/config.example.toml /usr/share/quarn/nginx.conf /usr/share/quarn/quarn-proxy.conf \
    /usr/share/quarn/example-site/header.md /usr/share/quarn/example-site/assets/templates/page.html \
    /usr/bin/quarn-check /usr/share/man/man1/quarn-check.1.gz; do
    [[ -f $file ]] || fail "$file is not installed"
done
[[ -x /usr/bin/quarn ]] || fail "/usr/bin/quarn is not executable"
[[ -x /usr/bin/quarn-check ]] || fail "/usr/bin/quarn-check is not executable"
man_warnings=$(man --warnings -l /usr/share/man/man8/quarn.8.gz 2>&1 >/dev/null) || true
[[ -z $man_warnings ]] || fail "man quarn warns: $man_warnings"
man_warnings=$(man --warnings -l /usr/share/man/man1/quarn-check.1.gz 2>&1 >/dev/null) || true
[[ -z $man_warnings ]] || fail "man quarn-check warns: $man_warnings"
check_output=$(/usr/bin/quarn-check /usr/share/quarn/example-site) ||
    fail "quarn-check on the installed example site: status $?: $check_output"
[[ $check_output == "quarn-check: 0 errors, 0 warnings in /usr/share/quarn/example-site" ]] ||
    fail "quarn-check on the installed example site says more than its summary: $check_output"
grep -q -F 'Expat' /usr/share/doc/quarn/copyright || fail "the copyright file names no licence"
pass "the server, the checker, unit, user file, manual pages, README, copyright and examples are installed"

IFS=: read -r _ _ uid gid _ home shell < <(getent passwd quarn) || fail "no user quarn"
[[ $(getent group quarn | cut -d: -f3) == "$gid" ]] || fail "the user quarn is not in its own group quarn"
((uid < 1000)) || fail "quarn is not a system user (uid $uid)"
[[ $home == /nonexistent && $shell == /usr/sbin/nologin ]] || fail "quarn has home $home and shell $shell"
pass "system user and group quarn (uid $uid), no home, no shell"

unit=/lib/systemd/system/quarn.service
grep -q -x 'ExecStart=/usr/bin/quarn' "$unit" || fail "the unit does not start /usr/bin/quarn"
grep -q -x 'ConditionPathExists=/etc/quarn/config.toml' "$unit" || fail "the unit does not wait for its configuration"
grep -q -x 'ReadWritePaths=-/srv/quarn/root' "$unit" || fail "a missing site root would fail the unit's sandbox"
grep -q -x 'Environment=CLICOLOR_FORCE=1' "$unit" || fail "the unit does not send pages for curl in colour"
grep -q -x 'Restart=on-failure' "$unit" || fail "the unit does not restart quarn on failure"
check_unit_limits "$unit"
for document in $(sed -n 's/^Documentation=//p' "$unit"); do
    case $document in
        file:*) [[ -f ${document#file:} ]] || fail "the unit's Documentation= names ${document#file:}, which is not installed" ;;
        man:*)
            [[ $document =~ ^man:([^\(]+)\(([0-9a-z]+)\)$ ]] || fail "unreadable Documentation=$document"
            man -w "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}" >/dev/null 2>&1 ||
                fail "the unit's Documentation= names $document, which man does not find" ;;
        *) fail "the unit's Documentation= names $document" ;;
    esac
done
if ! verify_output=$(systemd-analyze verify "$unit" 2>&1) || [[ -n $verify_output ]]; then
    fail "systemd-analyze verify: $verify_output"
fi
[[ -L /etc/systemd/system/multi-user.target.wants/quarn.service ]] || fail "the service is not enabled"
pass "the unit is enabled, systemd-analyze accepts it and it waits for /etc/quarn/config.toml"

# The server as the unit runs it: user quarn, its configuration found through
# XDG_CONFIG_HOME=/etc, on a copy of the installed example site whose
# directories group quarn may write.
site=$shared/site
copy_site /usr/share/quarn/example-site "$site"
chgrp -R quarn "$site"
find "$site" -type d -exec chmod 2775 {} +
port=$(free_port)
install -d /etc/quarn
sed -e "s|^server_root = .*|server_root = \"$site\"|" -e "s|^listen_port = .*|listen_port = $port|" \
    -e 's|^server_domain = .*|server_domain = "example.org"|' \
    /usr/share/quarn/config.example.toml >/etc/quarn/config.toml
config_sum=$(sha256sum /etc/quarn/config.toml)
XDG_CONFIG_HOME=/etc setpriv --reuid=quarn --regid=quarn --clear-groups /usr/bin/quarn \
    >"$work/quarn.out" 2>"$work/quarn.err" &
quarn_pid=$!
started_pids+=("$quarn_pid")
wait_for_port "$port" "$quarn_pid" quarn
grep -q -x "Serving content at $site on 127.0.0.1:$port" "$work/quarn.out" ||
    fail "/etc/quarn/config.toml was not used: $(head -n 1 "$work/quarn.out")"
page=$(curl -sS -A 'Mozilla/5.0 (X11; Linux x86_64)' -H 'Host: example.org' -H 'X-Forwarded-For: 203.0.113.9' \
    "http://127.0.0.1:$port/blog")
grep -q '<title>Blog' <<<"$page" || fail "the installed server did not serve the example blog page"
[[ $(cat "$site/blog/.visits" 2>/dev/null) == 1 ]] || fail "the visit was not counted as user quarn"
[[ $(stat -c %U "$site/blog/.visits") == quarn ]] || fail "the visit file is not user quarn's"
[[ ! -s $work/quarn.err ]] || fail "quarn wrote to standard error: $(cat "$work/quarn.err")"
kill "$quarn_pid"
wait "$quarn_pid" 2>/dev/null || true
pass "/usr/bin/quarn as user quarn serves the installed example site and counts the visit"

# Removal keeps the configuration; installing again (over the removed package,
# then over the installed one, as an upgrade does) leaves it untouched and
# says nothing about it.
dpkg -r quarn >"$work/remove.log" || fail "dpkg -r: $(cat "$work/remove.log")"
[[ ! -e /usr/bin/quarn && ! -e $unit ]] || fail "dpkg -r left the server or the unit"
[[ $(sha256sum /etc/quarn/config.toml 2>/dev/null) == "$config_sum" ]] || fail "dpkg -r touched /etc/quarn/config.toml"
for round in "over the removed package" "over the installed package"; do
    install_output=$(dpkg -i "$deb" 2>&1) || fail "dpkg -i $round: $install_output"
    [[ $(sha256sum /etc/quarn/config.toml 2>/dev/null) == "$config_sum" ]] ||
        fail "dpkg -i $round touched /etc/quarn/config.toml"
    if grep -q 'config.toml' <<<"$install_output"; then
        fail "dpkg -i $round asks for a configuration that exists: $install_output"
    fi
done
pass "removal and reinstallation leave /etc/quarn/config.toml as it was"

# Purging takes the configuration too; the site tree, with what quarn wrote
# into it, and the user stay.
dpkg --purge quarn >"$work/purge.log" || fail "dpkg --purge: $(cat "$work/purge.log")"
[[ ! -e /etc/quarn ]] || fail "purging left /etc/quarn: $(ls -A /etc/quarn)"
[[ -f $site/blog/.visits && -f $site/header.md ]] || fail "purging touched the site tree"
getent passwd quarn >/dev/null || fail "purging removed the user quarn"
getent group quarn >/dev/null || fail "purging removed the group quarn"
paths_after=$(quarn_paths)
if [[ $paths_after != "$paths_before" ]]; then
    fail "purging left (>) or removed (<) these:
$(diff <(echo "$paths_before") <(echo "$paths_after") || true)"
fi
pass "purging leaves only the site tree and the user"
