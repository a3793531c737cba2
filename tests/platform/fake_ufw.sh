#!/bin/bash
# A stand-in for ufw that records its calls and keeps its rules in files of
# $FAKE_UFW_DIR: "state" (active or inactive), "rules" (port|comment per
# line), "calls" (one line per call), "fail" (when present: the error text).
dir="$FAKE_UFW_DIR"
printf '%s\n' "$*" >> "$dir/calls"
if [ -f "$dir/fail" ]; then
  echo "ERROR: $(cat "$dir/fail")"
  exit 1
fi
touch "$dir/rules"
case "$1" in
  status)
    if [ "$(cat "$dir/state" 2>/dev/null)" != active ]; then
      echo "Status: inactive"
      exit 0
    fi
    echo "Status: active"
    echo
    echo "     To                         Action      From"
    echo "     --                         ------      ----"
    n=0
    while IFS='|' read -r port comment; do
      n=$((n + 1))
      line="[ $n] $port                  ALLOW IN    Anywhere"
      [ -n "$comment" ] && line="$line                   # $comment"
      echo "$line"
    done < "$dir/rules"
    echo
    ;;
  --force)
    sed -i "${3}d" "$dir/rules"
    echo "Rule deleted"
    ;;
  allow)
    echo "$8/tcp|${10}" >> "$dir/rules"
    echo "Rule added"
    ;;
esac
