#!/bin/sh
# Runs a procd init script as OpenWrt's rc.common does on "start": its
# start_service, then its service_triggers. Stand-ins replace OpenWrt's UCI
# config functions, procd's helpers, logger and mv; each prints what the
# script asked of it, one call a line.
# Usage: init_harness.sh SCRIPT [VAR_ETC]
#   VAR_ETC       directory standing in for /var/etc (the script's CONF_DIR)
#   UCI_CONFIG_DIR (environment) directory standing in for /etc/config
#   HARNESS_ACTION (environment) "reload": reload_service instead of start
#   HARNESS_RUNNING (environment) 1: procd reports the daemon running
#   CHECKER (environment) the settings checker the script runs

# UCI: a configuration file in the form "uci export" prints, read as shell
# with config/option/list defined, as OpenWrt's config_load does. Values are
# kept in CONFIG_<section>_<option>; a list also keeps its items and count.
# An unnamed section gets a name of its own, sections are listed in order
# with their type, and the script's option_cb and list_cb hear of each
# option and list item, with CONFIG_SECTION naming its section.
option_cb() { :; }
list_cb() { :; }
CONFIG_NUM_SECTIONS=0
CONFIG_SECTIONS=
config() {
	CONFIG_NUM_SECTIONS=$((CONFIG_NUM_SECTIONS + 1))
	CONFIG_SECTION=${2:-cfg$CONFIG_NUM_SECTIONS}
	CONFIG_SECTIONS="$CONFIG_SECTIONS $CONFIG_SECTION"
	eval "CONFIG_${CONFIG_SECTION}_TYPE=\$1"
}
option() {
	eval "CONFIG_${CONFIG_SECTION}_$1=\$2"
	option_cb "$1" "$2"
}
list() {
	local n
	eval "n=\${CONFIG_${CONFIG_SECTION}_$1_LENGTH:-0}"
	n=$((n + 1))
	eval "CONFIG_${CONFIG_SECTION}_$1_ITEM$n=\$2"
	eval "CONFIG_${CONFIG_SECTION}_$1_LENGTH=$n"
	eval "CONFIG_${CONFIG_SECTION}_$1=\"\${CONFIG_${CONFIG_SECTION}_$1:+\$CONFIG_${CONFIG_SECTION}_$1 }\$2\""
	list_cb "$1" "$2"
}
# config_foreach FUNCTION TYPE: FUNCTION SECTION for each section of TYPE, in order.
config_foreach() {
	local fn=$1 type=$2 section t
	for section in $CONFIG_SECTIONS; do
		eval "t=\$CONFIG_${section}_TYPE"
		[ "$t" = "$type" ] && "$fn" "$section"
	done
	return 0
}
config_load() {
	echo "config_load $1"
	if [ -n "$UCI_CONFIG_DIR" ] && [ -f "$UCI_CONFIG_DIR/$1" ]; then . "$UCI_CONFIG_DIR/$1"; fi
}
# config_get VAR SECTION OPTION [DEFAULT]: an empty value takes the default.
config_get() { eval "$1=\${CONFIG_$2_$3:-\$4}"; }
# config_list_foreach SECTION OPTION FUNCTION [ARGS...]: FUNCTION ITEM ARGS...
# for each list item; nothing for a plain option.
config_list_foreach() {
	local section=$1 opt=$2 fn=$3 n i=1 item
	shift 3
	eval "n=\${CONFIG_${section}_${opt}_LENGTH:-0}"
	while [ "$i" -le "$n" ]; do
		eval "item=\$CONFIG_${section}_${opt}_ITEM$i"
		"$fn" "$item" "$@"
		i=$((i + 1))
	done
}

procd_open_instance() { echo "open"; }
procd_send_signal() { echo "send_signal $*"; }
ubus() {
	echo "ubus $*" >&2
	if [ "$HARNESS_RUNNING" = 1 ]; then echo '{ "wrenlink": { "instances": { "instance1": { "running": true } } } }'; fi
}
stop() { echo "stop"; }
start() { echo "start"; start_service; }
procd_set_param() { echo "$*"; }
procd_close_instance() { echo "close"; }
procd_add_reload_trigger() { echo "reload_trigger $*"; }
logger() { echo "logger $*"; }
# How the file was made: its mode and the umask when it is put in place.
mv() {
	local arg source=
	for arg in "$@"; do
		case "$arg" in
		-*) ;;
		*) source=$arg; break ;;
		esac
	done
	echo "mv: mode $(stat -c %a "$source") umask $(umask)"
	command mv "$@"
}

harness_checker=$CHECKER
. "$1"
if [ $# -ge 2 ]; then CONF_DIR=$2; fi
if [ -n "$harness_checker" ]; then CHECKER=$harness_checker; fi
if [ "$HARNESS_ACTION" = reload ]; then
	reload_service
	status=$?
	if [ "$status" != 0 ]; then echo "reload_service: status $status"; fi
	exit 0
fi
start_service
status=$?
if [ "$status" != 0 ]; then echo "start_service: status $status"; fi
if type service_triggers >/dev/null 2>&1; then service_triggers; fi
