#!/bin/sh
# Compiler launcher of the builds that make or read the daemon's profile: names the sources and
# the include folder relative to the build folder (build/release, build/profile-gen), as g++
# keys part of a profile (the targets of calls through pointers to file-local functions) by
# the source file's name, so that a profile made in one checkout serves a build in another
# (one whose build folder is as deep in its checkout).
#   profile_compile.sh <source folder> <the same, relative> [launcher] compiler arguments...
source_dir=$1
relative=$2
shift 2
for argument; do
  shift
  case $argument in
    "$source_dir"/*) argument="$relative/${argument#"$source_dir"/}" ;;
    -I"$source_dir") argument="-I$relative" ;;
    -I"$source_dir"/*) argument="-I$relative/${argument#-I"$source_dir"/}" ;;
  esac
  set -- "$@" "$argument"
done
exec "$@"
