# Sourced by test wrappers: a folder of programs mounted over FUSE (bindfs),
# standing in for a mounted application image. The mount point's name holds
# a space, as mount tables escape it.
#
#   image_mount_start DIR   mounts DIR; sets image_mount, or returns 1 with a
#                           message on stderr when FUSE or bindfs is missing
#   image_mount_stop        unmounts and removes the mount point (idempotent)

image_mount=""
image_mount_tmp=""

image_mount_start() {
  if [ ! -c /dev/fuse ]; then
    echo "SKIP: /dev/fuse is missing: the application-image cases need a FUSE mount" >&2
    return 1
  fi
  if ! command -v bindfs >/dev/null 2>&1; then
    echo "SKIP: bindfs is not installed (scripts/install-deps): the application-image cases need it" >&2
    return 1
  fi
  image_mount_tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvel image.XXXXXX")
  mkdir "$image_mount_tmp/image root"
  if ! bindfs "$1" "$image_mount_tmp/image root"; then
    echo "SKIP: bindfs could not mount $1" >&2
    rmdir "$image_mount_tmp/image root" "$image_mount_tmp"
    image_mount_tmp=""
    return 1
  fi
  image_mount="$image_mount_tmp/image root"
}

image_mount_stop() {
  if [ -n "$image_mount" ]; then
    fusermount -u "$image_mount" 2>/dev/null || umount -l "$image_mount" || true
    image_mount=""
  fi
  if [ -n "$image_mount_tmp" ]; then
    rmdir "$image_mount_tmp/image root" "$image_mount_tmp" 2>/dev/null || true
    image_mount_tmp=""
  fi
}
