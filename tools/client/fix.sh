#!/bin/sh
# Stand-in for the client's fix-up script: the updater runs it after a complete installation
# with the application directory as its argument.
printf 'fix.sh ran with %s\n' "$1" >> "$1/fix.log"
