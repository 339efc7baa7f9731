# libFuzzer runs (clang, ASan + UBSan) over every MLS decoder reachable from outside, seeded from
# the interoperability vectors; MLS_FUZZ_SECONDS per target (default 20).
if [ "$QUICK" -eq 1 ]; then
  log "MLS fuzzing skipped (--quick)"
  return 0
fi
fuzz_dir="$ROOT/build/mls-fuzz"
targets=(key_package mls_message welcome state_blob packed_list)
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$fuzz_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNHOLM_BUILD_HOST_APP=OFF -DTARNHOLM_BUILD_SERVER=OFF -DTARNHOLM_MLS_FUZZ=ON >/dev/null
cmake --build "$fuzz_dir" -j "$JOBS" --target "${targets[@]/#/mls_fuzz_}" >/dev/null
rm -rf "$fuzz_dir/corpus"
node "$ROOT/client/e2ee/mls/fuzz/seeds.mjs" "${MLS_VECTORS_DIR:-$ROOT/client/e2ee/mls/tests/vectors}" "$fuzz_dir/corpus"
for t in "${targets[@]}"; do
  bin=$(find "$fuzz_dir" -name "mls_fuzz_$t" -type f -perm -u+x | head -n1)
  log "fuzzing $t for ${MLS_FUZZ_SECONDS:-20} s"
  if ! "$bin" -max_total_time="${MLS_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -artifact_prefix="$fuzz_dir/crash-$t-" \
      "$fuzz_dir/corpus/$t" >"$fuzz_dir/$t.log" 2>&1; then
    tail -n 60 "$fuzz_dir/$t.log"
    die "fuzz target $t failed (artifacts in $fuzz_dir)"
  fi
done
