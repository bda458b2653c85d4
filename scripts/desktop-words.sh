# Sourced by the scripts that write the desktop's files (install-desktop,
# run): the words of an Exec line as each reader of it needs them.

# A word of a desktop entry's Exec value, quoted only where the desktop entry
# format asks for it (a reserved character, or an empty word): launchers that
# split the line on blanks, as xdg-open does in its generic mode, then get the
# program as a plain word. Inside quotes ", `, $ and \ take a backslash, and
# every backslash is then escaped again as string values ask; % is written %%.
exec_word() {
  local s=${1//%/%%}
  case $s in
    '' | *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
      s=${s//\\/\\\\\\\\}
      s=${s//\"/\\\\\"}
      s=${s//\`/\\\\\`}
      s=${s//\$/\\\\\$}
      printf '"%s"' "$s"
      ;;
    *) printf '%s' "$s" ;;
  esac
}

# A word of a D-Bus service file's Exec, which the bus splits itself with the
# shell's quoting rules: a word that holds anything but plain characters is
# put in single quotes (the paths given here hold no single quote: see
# path_unreadable in install-desktop).
bus_word() {
  case $1 in
    '' | *[!A-Za-z0-9._:/@+,=%-]*) printf "'%s'" "$1" ;;
    *) printf '%s' "$1" ;;
  esac
}
