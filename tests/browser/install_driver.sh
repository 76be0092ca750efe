#!/usr/bin/env bash
# Installs the browser test's driver (playwright-core, pinned by
# package-lock.json) with `npm ci` into node_modules of the given folder, which
# holds copies of package.json and package-lock.json. Skipped when that lock
# file is already installed there. No browser is downloaded: the test drives
# Debian's /usr/bin/chromium.
# Usage: install_driver.sh <folder>
set -euo pipefail
cd "$1"
stamp=node_modules/.installed-package-lock.json
if cmp -s package-lock.json "$stamp"; then
    echo "playwright-core is installed as package-lock.json pins it"
    exit 0
fi
npm ci --prefer-offline --no-audit --no-fund --no-update-notifier
cp package-lock.json "$stamp"
