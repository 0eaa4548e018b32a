#!/bin/sh
# Installs the Korvane updater of this folder for the current user, without root:
#
#   ./install.sh              installs it (replacing an earlier install of it)
#   ./install.sh --uninstall  removes exactly what the install put in place
#
# The program and its libraries go to ~/.local/lib/korvane-updater, a link to the program to
# ~/.local/bin, the menu entry, icons, metainfo and manual page under ~/.local/share (or
# $XDG_DATA_HOME). The list of what was installed, folders made on the way included, is kept
# beside the program; the uninstall removes what it lists and nothing else: never the game and
# what it keeps (godot/app_userdata/Korvane in the same data folder).
set -eu

name=korvane-updater
app_id=example.korvane.Korvane

fail() {
  printf 'install.sh: %s\n' "$*" >&2
  exit 1
}

case "${HOME:-}" in
  /*) ;;
  *) fail "HOME does not name a folder" ;;
esac
home=${HOME%/}
data=${XDG_DATA_HOME:-}
case "$data" in
  /*) data=${data%/} ;;
  *) data="$home/.local/share" ;;  # unset, or not absolute: the default
esac
case "$home$data" in
  *'
'*) fail "HOME or XDG_DATA_HOME holds a line break" ;;
esac

program_dir="$home/.local/lib/$name"
bin_dir="$home/.local/bin"
manifest="$program_dir/installed-files"
desktop_entry="$data/applications/$app_id.desktop"
metainfo="$data/metainfo/$app_id.metainfo.xml"
manual="$data/man/man6/$name.6.gz"

# Whether an install of this program writes `path` (a file, or a folder on the way to one): the
# uninstall touches nothing else, whatever its list says.
is_ours() {
  case "$1" in
    *'/../'* | *'/..' | *'/./'* | *'/.') return 1 ;;
    "$program_dir" | "$program_dir"/*) return 0 ;;
    "$data"/icons/hicolor/?*)
      rest=${1#"$data/icons/hicolor/"}
      size=${rest%%/*}
      [ "$rest" = "$size" ] || [ "$rest" = "$size/apps" ] || [ "$rest" = "$size/apps/$app_id.png" ]
      return ;;
  esac
  for path in "$bin_dir/$name" "$desktop_entry" "$metainfo" "$manual" "$home/.local" \
              "$home/.local/lib" "$bin_dir" "$data" "$data/applications" "$data/metainfo" \
              "$data/man" "$data/man/man6" "$data/icons" "$data/icons/hicolor"; do
    [ "$1" = "$path" ] && return 0
  done
  return 1
}

# Removes what the list of an earlier install names: its files and links, then the folders it
# made, deepest first, when they are empty (whatever the player put there stays, with its folder).
remove_installed() {
  list=$(cat "$manifest")
  printf '%s\n' "$list" | sed -n 's/^f //p' | while IFS= read -r path; do
    if is_ours "$path" && { [ -f "$path" ] || [ -L "$path" ]; }; then
      rm -f "$path"
    fi
  done
  rm -f "$manifest"
  printf '%s\n' "$list" | sed -n 's/^d //p' | sort -r | while IFS= read -r path; do
    if is_ours "$path" && [ -d "$path" ] && ! [ -L "$path" ]; then
      rmdir "$path" 2>/dev/null || true
    fi
  done
}

if [ $# -eq 1 ] && [ "$1" = "--uninstall" ]; then
  if ! [ -f "$manifest" ]; then
    echo "The Korvane updater is not installed in $home/.local: nothing to remove."
    exit 0
  fi
  remove_installed
  echo "Removed the Korvane updater from $home/.local (the game and its data are kept)."
  exit 0
elif [ $# -ne 0 ]; then
  fail "usage: $0 [--uninstall]"
fi

here=$(cd "$(dirname "$0")" && pwd -P)
[ -x "$here/$name" ] || fail "$here/$name is missing: run the install.sh of the unpacked tarball"
if [ "$here" = "$(cd "$program_dir" 2>/dev/null && pwd -P)" ]; then
  fail "this is the installed copy: run the install.sh of the unpacked tarball to install, or" \
       "this one with --uninstall"
fi

# Another program's files are never replaced: only those of an earlier install of this one.
for path in "$bin_dir/$name" "$desktop_entry" "$metainfo" "$manual"; do
  if { [ -e "$path" ] || [ -L "$path" ]; } &&
     ! { [ -f "$manifest" ] && grep -qxF "f $path" "$manifest"; }; then
    fail "$path is there already and is not from an install of this program: nothing was changed"
  fi
done
if [ -f "$manifest" ]; then
  remove_installed
fi

list=$(mktemp)
trap 'rm -f "$list"' EXIT
record() {
  printf '%s %s\n' "$1" "$2" >>"$list"
}

# Makes folder $1 and those leading to it, recording each that it makes.
make_folder() {
  [ -d "$1" ] && return 0
  make_folder "$(dirname "$1")"
  mkdir "$1"
  record d "$1"
}

# Copies file $1 to $2 with mode $3.
put() {
  make_folder "$(dirname "$2")"
  cp "$1" "$2"
  chmod "$3" "$2"
  record f "$2"
}

# The program, its libraries and documents, in a folder of their own.
(cd "$here" && find "$name" install.sh README lib share/doc -type f) | while IFS= read -r file; do
  if [ -x "$here/$file" ]; then
    put "$here/$file" "$program_dir/$file" 0755
  else
    put "$here/$file" "$program_dir/$file" 0644
  fi
done

make_folder "$bin_dir"
ln -s "$program_dir/$name" "$bin_dir/$name"
record f "$bin_dir/$name"

# The menu entry starts the program by its path: ~/.local/bin is not on every desktop's PATH. The
# path is quoted as a desktop entry's Exec wants it (\ " ` $ escaped, % doubled), then escaped
# again as a desktop entry's string.
exec_path=$(printf '%s' "$program_dir/$name" |
            sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g' -e 's/\\/\\\\/g')
make_folder "$(dirname "$desktop_entry")"
while IFS= read -r line; do
  case "$line" in
    Exec=*) printf 'Exec="%s"\n' "$exec_path" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <"$here/share/applications/$app_id.desktop" >"$desktop_entry"
chmod 0644 "$desktop_entry"
record f "$desktop_entry"

for icon in "$here"/share/icons/hicolor/*/apps/"$app_id.png"; do
  put "$icon" "$data/icons/hicolor/${icon#"$here/share/icons/hicolor/"}" 0644
done
put "$here/share/metainfo/$app_id.metainfo.xml" "$metainfo" 0644
put "$here/share/man/man6/$name.6.gz" "$manual" 0644

cp "$list" "$manifest"
chmod 0644 "$manifest"

echo "Installed the Korvane updater: start Korvane from your desktop's Games menu, or run"
echo "  $bin_dir/$name"
echo "To remove it: $program_dir/install.sh --uninstall"
