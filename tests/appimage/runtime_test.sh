#!/usr/bin/env bash
# The application image's runtime, on small images whose AppRun reports what
# it was given: the mount, the environment, the arguments, the exit status
# and signals passed on, the clean-up after every ending, unpacking, and the
# errors without FUSE or with a damaged image.
#
#   runtime_test.sh RUNTIME BUILD_APPIMAGE_SCRIPT
#
# Runs in a private mount namespace, so nothing it mounts can outlive it.
# Exits 77 (skipped) where /dev/fuse is missing.
set -euo pipefail

RUNTIME=$(realpath "$1") PACK=$(realpath "$2")
NEEDS_FUSE="KorvelProxy needs FUSE to run from its image: install fuse3 and squashfuse"

if [ ! -c /dev/fuse ]; then
  echo "SKIP: /dev/fuse is missing: the image's runtime mounts its file system over FUSE"
  exit 77
fi
for p in squashfuse mksquashfs unsquashfs; do
  command -v "$p" >/dev/null || { echo "FAIL: $p is missing (scripts/install-deps)" >&2; exit 1; }
done
if [ -z "${KORVEL_APPIMAGE_NS:-}" ]; then
  export KORVEL_APPIMAGE_NS=1
  ns=(unshare --mount --propagation private --pid --fork --mount-proc --kill-child)
  if [ "$(id -u)" != 0 ]; then ns+=(--user --map-root-user); fi
  "${ns[@]}" true || { echo "FAIL: cannot create private namespaces (${ns[*]})" >&2; exit 1; }
  exec "${ns[@]}" -- "$0" "$@"
fi

T=$(mktemp -d /tmp/korvel-appimage-runtime-XXXXXX)
own_fuse_node=""
finish() {
  if [ -n "$own_fuse_node" ]; then umount /dev/fuse "$T/dev" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap finish EXIT
export TMPDIR=$T/tmp  # where the runtime makes its mount points
mkdir -p "$TMPDIR" "$T/out"
status=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1" >&2; status=1; }

# The fixture's AppRun: what it does is its first argument.
mkdir -p "$T/appdir/sub"
echo "inside the image" >"$T/appdir/sub/file.txt"
cat >"$T/appdir/AppRun" <<'EOF'
#!/bin/sh
out=$KORVEL_TEST_OUT
case "$1" in
  report)
    shift
    printf '%s\n' "$APPIMAGE" >"$out/appimage"
    printf '%s\n' "$APPDIR" >"$out/appdir"
    printf '%s\n' "$ARGV0" >"$out/argv0"
    printf '%s\n' "$OWD" >"$out/owd"
    printf '%s\n' "$@" >"$out/args"
    grep " $APPDIR " /proc/self/mountinfo >"$out/mount" || true
    cat "$APPDIR/sub/file.txt" >"$out/content"
    if (: >"$APPDIR/new-file") 2>/dev/null; then echo writable >"$out/writable"; fi
    ;;
  exit) exit "$2" ;;
  die) kill -"$2" $$ ;;
  wait)
    trap 'echo TERM >"$out/signal"; exit 7' TERM
    trap 'echo INT >"$out/signal"; exit 8' INT
    echo $$ >"$out/pid"
    printf '%s\n' "$APPDIR" >"$out/appdir"
    while :; do sleep 0.1; done
    ;;
  leave-busy)
    # A process left behind with its working folder inside the image.
    sh -c 'cd "$1" && echo $$ >"$2.part" && mv "$2.part" "$2" && exec sleep 30' sh "$APPDIR/sub" "$out/busy" &
    while [ ! -s "$out/busy" ]; do sleep 0.05; done
    ;;
esac
EOF
chmod 755 "$T/appdir/AppRun"
IMAGE=$T/images/Fixture.AppImage
mkdir -p "$T/images"
"$PACK" --pack "$T/appdir" "$RUNTIME" "$IMAGE"
export KORVEL_TEST_OUT=$T/out

mounts_left() { grep -c " $TMPDIR/" /proc/self/mountinfo || true; }
clean() {
  [ -z "$(ls -A "$TMPDIR")" ] && [ "$(mounts_left)" = 0 ]
}
fresh() { rm -rf "${T:?}/out" && mkdir -p "$T/out"; }
# How a program ended: its exit status, or "signal N".
ended() {
  /usr/bin/python3 -c 'import subprocess, sys
r = subprocess.run(sys.argv[1:])
print(f"signal {-r.returncode}" if r.returncode < 0 else r.returncode)' "$@"
}
wait_for_file() {
  for ((i = 0; i < 200; i++)); do [ -s "$1" ] && return 0; sleep 0.05; done
  return 1
}

# ---- the layout: magic, offset, file system behind the ELF file
magic=$(head -c 11 "$IMAGE" | tail -c 3 | od -An -tx1 | tr -d ' ')
[ "$magic" = 414902 ] && ok "the type-2 magic at offset 8" || bad "bytes 8-10 are $magic"
offset=$("$IMAGE" --appimage-offset)
[ "$(tail -c +"$((offset + 1))" "$IMAGE" | head -c 4)" = hsqs ] &&
  ok "the file system starts at the offset the runtime reports ($offset)" || bad "no SquashFS at $offset"

# ---- running: environment, arguments, a read-only FUSE mount, clean-up
fresh
mkdir -p "$T/elsewhere"
ln -s "$IMAGE" "$T/elsewhere/link.AppImage"
(cd "$T/elsewhere" && ./link.AppImage report "two words" "" '$HOME "quoted"')
[ "$(cat "$T/out/appimage")" = "$IMAGE" ] && ok "APPIMAGE is the image's own absolute path, links resolved" ||
  bad "APPIMAGE=$(cat "$T/out/appimage")"
[ "$(cat "$T/out/argv0")" = ./link.AppImage ] && ok "ARGV0 is the name it was started by" ||
  bad "ARGV0=$(cat "$T/out/argv0")"
[ "$(cat "$T/out/owd")" = "$T/elsewhere" ] && ok "OWD is the folder it was started in" || bad "OWD=$(cat "$T/out/owd")"
printf '%s\n' "two words" "" '$HOME "quoted"' | cmp -s - "$T/out/args" && ok "arguments reach AppRun unchanged" ||
  bad "AppRun got $(cat "$T/out/args")"
appdir=$(cat "$T/out/appdir")
[[ $appdir == "$TMPDIR"/.mount_KorvelProxy-* ]] && ok "APPDIR is a fresh folder in TMPDIR" || bad "APPDIR=$appdir"
grep -q " - fuse.squashfuse " "$T/out/mount" && grep -qE " (ro|ro,[^ ]*) - " "$T/out/mount" &&
  ok "APPDIR is a read-only squashfuse mount" || bad "mount: $(cat "$T/out/mount")"
[ "$(cat "$T/out/content")" = "inside the image" ] && [ ! -e "$T/out/writable" ] &&
  ok "the image's files are readable and not writable" || bad "content or writability of the mount"
clean && ok "mount and mount point gone after AppRun ended" || bad "left behind: $(ls -A "$TMPDIR")"

# ---- exit status and signals passed on (a table: AppRun's action, how the runtime ends)
while IFS='|' read -r what action want; do
  fresh
  got=$(ended "$IMAGE" $action)
  if [ "$got" = "$want" ] && clean; then ok "$what"; else bad "$what: ended '$got', want '$want'; left: $(ls -A "$TMPDIR")"; fi
done <<'EOF'
AppRun's exit status 0 is the runtime's|exit 0|0
AppRun's exit status 42 is the runtime's|exit 42|42
AppRun ended by SIGTERM ends the runtime by SIGTERM|die TERM|signal 15
AppRun ended by SIGKILL ends the runtime by SIGKILL|die KILL|signal 9
EOF

# A signal to the runtime goes to AppRun; the runtime waits for it, cleans
# up and passes on AppRun's own exit status. Job control: a background job
# of a script would otherwise start with SIGINT ignored.
set -m
while IFS='|' read -r sig want_status want_seen; do
  fresh
  "$IMAGE" wait &
  pid=$!
  wait_for_file "$T/out/appdir" || bad "AppRun did not start"
  kill -"$sig" "$pid"
  set +e
  wait "$pid"
  got=$?
  set -e
  seen=$(cat "$T/out/signal" 2>/dev/null || echo none)
  if [ "$got" = "$want_status" ] && [ "$seen" = "$want_seen" ] && clean; then
    ok "SIG$sig to the runtime reaches AppRun, whose status ($got) it passes on after unmounting"
  else
    bad "SIG$sig: status $got (want $want_status), AppRun saw $seen; left: $(ls -A "$TMPDIR")"
  fi
done <<'EOF'
TERM|7|TERM
INT|8|INT
EOF

# A process left inside the image keeps neither the mount nor the folder.
fresh
"$IMAGE" leave-busy
busy=$(cat "$T/out/busy")
clean && ok "a process left inside the image keeps no mount behind" || bad "left: $(ls -A "$TMPDIR"), $(mounts_left) mounts"
kill "$busy" 2>/dev/null || true

# The runtime killed outright: squashfuse stops with it and the mount goes.
fresh
"$IMAGE" wait &
pid=$!
wait_for_file "$T/out/appdir" || bad "AppRun did not start"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
for ((i = 0; i < 100; i++)); do [ "$(mounts_left)" = 0 ] && break; sleep 0.1; done
[ "$(mounts_left)" = 0 ] && ok "a runtime killed with SIGKILL leaves no mount" || bad "a mount outlived the runtime"
kill "$(cat "$T/out/pid")" 2>/dev/null || true
rm -rf "${TMPDIR:?}"/.mount_* 2>/dev/null || true

set +m

# ---- unpacking: everything, single paths, and without unsquashfs
fresh
mkdir -p "$T/x1" && (cd "$T/x1" && "$IMAGE" --appimage-extract >/dev/null)
diff -r "$T/appdir" "$T/x1/squashfs-root" >/dev/null && ok "--appimage-extract unpacks the whole image into ./squashfs-root" ||
  bad "squashfs-root differs from the image's files"
mkdir -p "$T/x2" && (cd "$T/x2" && "$IMAGE" --appimage-extract sub/file.txt >/dev/null)
[ -f "$T/x2/squashfs-root/sub/file.txt" ] && [ ! -e "$T/x2/squashfs-root/AppRun" ] &&
  ok "--appimage-extract PATH unpacks only that path" || bad "single-path unpacking"
# A PATH with squashfuse and cp but no unsquashfs: unpacked through a mount.
mkdir -p "$T/bin-nounsquashfs"
for p in squashfuse fusermount fusermount3 cp; do
  [ -x "/usr/bin/$p" ] && ln -sf "/usr/bin/$p" "$T/bin-nounsquashfs/$p"
done
mkdir -p "$T/x3" && (cd "$T/x3" && PATH=$T/bin-nounsquashfs "$IMAGE" --appimage-extract >/dev/null)
diff -r "$T/appdir" "$T/x3/squashfs-root" >/dev/null && clean &&
  ok "without unsquashfs it unpacks by copying out of a mount" || bad "unpacking through a mount"

# ---- errors: no FUSE, FUSE that cannot mount, a damaged image, a bad option
expect_error() {  # what, expected text, command...
  local what=$1 text=$2
  shift 2
  fresh
  set +e
  "$@" >"$T/out/stdout" 2>"$T/out/stderr"
  local rc=$?
  set -e
  if [ "$rc" != 0 ] && grep -qF "$text" "$T/out/stderr" && [ ! -e "$T/out/appdir" ] && clean; then
    ok "$what"
  else
    bad "$what: status $rc, stderr: $(cat "$T/out/stderr"); left: $(ls -A "$TMPDIR")"
  fi
}
mkdir -p "$T/bin-nofuse"
expect_error "without squashfuse: the sentence that says what to install" "$NEEDS_FUSE" \
  env PATH="$T/bin-nofuse" "$IMAGE" wait
# /dev/fuse that cannot mount anything (null stands in for it here only).
expect_error "squashfuse failing to mount: the same sentence, nothing left" "$NEEDS_FUSE" \
  unshare --mount sh -c 'mount --bind /dev/null /dev/fuse && exec "$0" wait' "$IMAGE"
head -c "$offset" "$IMAGE" >"$T/images/Damaged.AppImage"
head -c 4096 /dev/urandom >>"$T/images/Damaged.AppImage"
chmod 755 "$T/images/Damaged.AppImage"
expect_error "a damaged image says so" "is damaged: it holds no file system at offset $offset" \
  "$T/images/Damaged.AppImage" wait
expect_error "an unknown --appimage- option is refused" "unknown option --appimage-bogus" "$IMAGE" --appimage-bogus

# ---- an unprivileged user: mounted through fusermount3, private to that user
# Desktops open /dev/fuse to everyone; a node of our own stands in for it in
# this mount namespace where the machine's is root's only.
user_case() {
  [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null || { echo "note: not root: the unprivileged case is left out"; return; }
  mkdir -p "$T/dev" && mount -t tmpfs tmpfs "$T/dev" && mknod -m 666 "$T/dev/fuse" c 10 229 &&
    mount --bind "$T/dev/fuse" /dev/fuse && own_fuse_node=1 || { echo "note: no FUSE node of our own here: the unprivileged case is left out"; return; }
  chmod 755 "$T" "$T/images"
  mkdir -m 1777 "$T/utmp"
  mkdir -m 777 "$T/uout"
  as() {
    local uid=$1
    shift
    setpriv --reuid="$uid" --regid="$uid" --clear-groups env TMPDIR="$T/utmp" KORVEL_TEST_OUT="$T/uout" "$@"
  }
  setpriv --reuid=65534 --regid=65534 --clear-groups env TMPDIR="$T/utmp" KORVEL_TEST_OUT="$T/uout" "$IMAGE" wait &
  local pid=$!
  wait_for_file "$T/uout/appdir" || { bad "the image did not start as an unprivileged user"; return; }
  local dir
  dir=$(cat "$T/uout/appdir")
  [ "$(as 65534 cat "$dir/sub/file.txt")" = "inside the image" ] && ok "an unprivileged user runs the image" ||
    bad "the user cannot read their own mount"
  if as 65533 cat "$dir/sub/file.txt" >/dev/null 2>&1; then bad "another user reads the mount"; else
    ok "another user cannot read the mount"; fi
  kill -TERM "$pid"
  set +e
  wait "$pid"
  local got=$?
  set -e
  local left
  left=$(grep -c " $T/utmp/" /proc/self/mountinfo || true)
  [ "$got" = 7 ] && [ "$left" = 0 ] && [ -z "$(ls -A "$T/utmp")" ] &&
    ok "its SIGTERM reaches AppRun and fusermount3 unmounts" || bad "unprivileged ending: status $got, $left mounts, left: $(ls -A "$T/utmp")"
}
user_case

exit "$status"
