#!/usr/bin/env bash
# The INI files a package installs (packaging/packaged-config) hold no secret of the samples in
# config/, and the gateway's check takes them: no error, and a warning for each thing the site
# must set before the gateway serves readers.
#   tests/packaging/packaged_config_test.sh SOURCE_DIR CARDGATE_EXE
set -euo pipefail
source_dir=${1:?usage: packaged_config_test.sh SOURCE_DIR CARDGATE_EXE}
cardgate=${2:?usage: packaged_config_test.sh SOURCE_DIR CARDGATE_EXE}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$source_dir/packaging/packaged-config" "$source_dir/config" "$work/etc" "$work/spool"

# Every value of a secret key in the samples, and none of them in the packaged files.
secrets=$(awk -F= '/^(PASSWORD|PASSWORD_[0-9]+|SECRET_KEY|APP_KEY|SIGN)=./ { print $2 }' \
  "$source_dir"/config/*.ini | sort -u)
[ -n "$secrets" ] || fail "no sample secret found in config/ to look for"
for secret in $secrets; do
  if grep -rqF -- "=$secret" "$work/etc"; then
    fail "the packaged files hold the sample value '$secret'"
  fi
done
for key in PASSWORD SECRET_KEY APP_KEY SIGN; do
  value=$(awk -F= -v key="$key" '$1 == key { print $2 }' "$work/etc/SystemConfig.ini")
  [ -z "$value" ] || fail "SystemConfig.ini $key is '$value', not empty"
done

status=0
CARDGATE_CONFIG_DIR="$work/etc/" "$cardgate" --check > "$work/check.log" 2>&1 || status=$?
cat "$work/check.log"
[ "$status" -eq 0 ] || fail "cardgate --check exited $status on the packaged files"
grep -q ': 0 error(s), 4 warning(s): the gateway can start' "$work/check.log" ||
  fail "cardgate --check: $(tail -n 1 "$work/check.log")"
for expected in 'IP_LIST.SAMV_COUNT: 0: no module is configured' \
    'USER_LIST.USER_COUNT: no account may log in' \
    'SYSTEM_ADMINISTRATOR.PASSWORD: empty: every administration command is refused' \
    'LOG_SERVER.PORT: 0: no log server is configured'; do
  grep -qF -- "$expected" "$work/check.log" || fail "cardgate --check does not say '$expected'"
done
# Each file says at its head what to set first.
for file in SamvList.ini SystemConfig.ini UserList.ini; do
  head -n 1 "$work/etc/$file" | grep -q '^; Installed without any secret' ||
    fail "$file does not say what to set first"
done

if [ "$failures" -ne 0 ]; then
  echo "packaged_config_test: $failures check(s) failed"
  exit 1
fi
echo "packaged_config_test: the packaged files hold no sample secret and the check names what to set"
