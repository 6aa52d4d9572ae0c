#!/usr/bin/env bash
# The alert rules shipped in packaging/prometheus/ and the example scrape configuration of docs/
# read as promtool reads them, every alert of the rules has a unit test, and the unit tests pass
# (promtool test rules). promtool comes from Debian's package prometheus, which scripts/test
# installs: without it the test is skipped (77) and says so, except under CI (CI=true), where a
# missing promtool is a failure.
# Usage: promtool_rules_test.sh SOURCE_DIR
set -euo pipefail
root=$1
promtool=$(command -v promtool || true)
if [ -z "$promtool" ]; then
  message="promtool (Debian package prometheus) is not installed; scripts/test installs it"
  if [ "${CI:-}" = "true" ]; then
    echo "FAIL: $message" >&2
    exit 1
  fi
  echo "SKIP: $message"
  exit 77
fi
rules=$root/packaging/prometheus/cardgate-rules.yml
tests=$root/tests/status/alert_rules_test.yml
"$promtool" check rules "$rules"
"$promtool" check config "$root/docs/prometheus.yml"
untested=0
for alert in $(sed -n 's/^ *- alert: *//p' "$rules"); do
  if ! grep -q "alertname: $alert\$" "$tests"; then
    echo "FAIL: alert $alert has no test in $tests" >&2
    untested=1
  fi
done
[ "$untested" -eq 0 ]
cd "$(dirname "$tests")"
"$promtool" test rules "$(basename "$tests")"
