#!/usr/bin/env bash
# `cmake --install` into a staging DESTDIR, as a packager runs it: the layout,
# the systemd unit (its paths follow the prefix, systemd-analyze accepts it,
# its sandbox is in force), and the installed server started with the
# installed example configuration on the installed example site.
# Usage: install_test.sh <cmake build dir>
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

build_dir=$1

# install_into <destdir> <prefix>
install_into() {
    DESTDIR="$1" cmake --install "$build_dir" --prefix "$2" >"$work/install.log" ||
        { cat "$work/install.log"; fail "cmake --install --prefix $2 failed"; }
}

# The default prefix.
stage=$work/stage
install_into "$stage" /usr/local
root=$stage/usr/local
for file in bin/quarn lib/systemd/system/quarn.service \
    share/quarn/config.example.toml share/quarn/nginx.conf share/quarn/quarn-proxy.conf \
    share/quarn/example-site/header.md share/quarn/example-site/assets/templates/page.html \
    share/quarn/example-site/assets/sidebar/sitemap.md share/doc/quarn/README.md share/man/man8/quarn.8 \
    bin/quarn-check share/man/man1/quarn-check.1; do
    [[ -f $root/$file ]] || fail "$file is not installed"
done
[[ -x $root/bin/quarn ]] || fail "bin/quarn is not executable"
[[ -x $root/bin/quarn-check ]] || fail "bin/quarn-check is not executable"
check_output=$("$root/bin/quarn-check" "$root/share/quarn/example-site") ||
    fail "quarn-check on the installed example site: status $?: $check_output"
[[ $check_output == "quarn-check: 0 errors, 0 warnings in $root/share/quarn/example-site" ]] ||
    fail "quarn-check on the installed example site says more than its summary: $check_output"
[[ ! -e $stage/etc ]] || fail "the install wrote under /etc: $(find "$stage/etc")"
hidden=$(find "$root/share/quarn/example-site" -name '.*')
[[ -z $hidden ]] || fail "hidden files installed with the example site: $hidden"
[[ $(ls -A "$stage") == usr && $(ls -A "$stage/usr") == local ]] || fail "files installed outside the prefix"
grep -q -x /usr/local/lib/systemd/system/quarn.service "$build_dir/install_manifest.txt" ||
    fail "the unit is missing from install_manifest.txt"
pass "layout under DESTDIR with prefix /usr/local"

unit=$root/lib/systemd/system/quarn.service
grep -q -x 'ExecStart=/usr/local/bin/quarn' "$unit" || fail "the unit does not start /usr/local/bin/quarn"
grep -q -x 'Environment=CLICOLOR_FORCE=1' "$unit" || fail "the unit does not send pages for curl in colour"
documentation=$(sed -n 's/^Documentation=.*file:\([^ ]*\).*$/\1/p' "$unit")
[[ -n $documentation ]] || fail "the unit's Documentation= names no file"
[[ -f $stage$documentation ]] || fail "the unit's Documentation= names $documentation, which is not installed"

# A packager's prefix moves every path of the unit with it.
install_into "$work/stage-usr" /usr
usr_unit=$work/stage-usr/usr/lib/systemd/system/quarn.service
grep -q -x 'ExecStart=/usr/bin/quarn' "$usr_unit" || fail "with prefix /usr the unit does not start /usr/bin/quarn"
[[ -x $work/stage-usr/usr/bin/quarn ]] || fail "with prefix /usr the binary is not at usr/bin/quarn"
if grep -n /usr/local "$usr_unit"; then fail "with prefix /usr the unit still names /usr/local"; fi
pass "prefix /usr: the unit starts /usr/bin/quarn"

# systemd-analyze checks that ExecStart= names an executable on this machine,
# so it gets a copy of the unit whose ExecStart= names the staged binary. It
# exits 0 on unknown keys and bad values, merely warning: any output fails.
# It also asks man for the manual page that Documentation= names: the staged
# one.
verify_copy=$work/verify/quarn.service
mkdir -p "$(dirname "$verify_copy")"
sed "s|^ExecStart=/usr/local/bin/quarn$|ExecStart=$root/bin/quarn|" "$unit" >"$verify_copy"
if ! verify_output=$(MANPATH=$root/share/man systemd-analyze verify "$verify_copy" 2>&1) || [[ -n $verify_output ]]; then
    fail "systemd-analyze verify: $verify_output"
fi
pass "systemd-analyze verify accepts the unit"

security=$(systemd-analyze security --offline=yes "$verify_copy" 2>&1) || true
for setting in 'User=/DynamicUser=' 'NoNewPrivileges=' 'ProtectSystem=' 'ProtectHome=' 'PrivateTmp='; do
    # ✓ in a UTF-8 locale, + in others.
    grep -q -E "^(✓|\+) $setting " <<<"$security" ||
        fail "systemd does not see $setting in force: $(grep -F "$setting" <<<"$security")"
done
grep -q 'strict read-only access' <<<"$security" || fail "ProtectSystem= is not strict"
# The one writable place is the site root of the example configuration.
config_root=$(sed -n 's/^server_root = "\(.*\)"$/\1/p' "$root/share/quarn/config.example.toml")
# "-": a site root not made yet must not fail the sandbox's set-up.
[[ $(grep '^ReadWritePaths=' "$unit") == "ReadWritePaths=-$config_root" ]] ||
    fail "ReadWritePaths= is not just the example configuration's server_root ($config_root)"
grep -q -x 'Restart=on-failure' "$unit" || fail "the unit does not restart quarn on failure"
check_unit_limits "$unit"
pass "the sandbox is in force and ReadWritePaths= is $config_root"

# The installed server, on the installed example site, with the installed
# example configuration moved to a free port: its start-up line shows the
# file was used (a configuration quarn cannot use falls back to the defaults).
site=$work/site
copy_site "$root/share/quarn/example-site" "$site"
port=$(free_port)
mkdir -p "$work/config/quarn"
sed -e "s|^server_root = .*|server_root = \"$site\"|" -e "s|^listen_port = .*|listen_port = $port|" \
    "$root/share/quarn/config.example.toml" >"$work/config/quarn/config.toml"
start_quarn "$root/bin/quarn" "$work/config" "$port" "$work/quarn"
grep -q -x "Serving content at $site on 127.0.0.1:$port" "$work/quarn.out" ||
    fail "the installed example configuration was not used: $(head -n 1 "$work/quarn.out")"
page=$(curl -sS -A 'Mozilla/5.0 (X11; Linux x86_64)' "http://127.0.0.1:$port/blog")
grep -q '<title>Blog' <<<"$page" || fail "the installed server did not serve the example blog page"
[[ ! -s $work/quarn.err ]] || fail "quarn wrote to standard error: $(cat "$work/quarn.err")"
pass "the installed server serves the installed example site"
