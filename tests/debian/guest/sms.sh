# The emulated modem as the checks use it (modemsim/README.md).
MODEM_SOCKET=/run/modemsim/control.sock
MODEM_LOG=/run/modemsim/messages.log
# sms_deliver NUMBER TEXT: the modem receives a text from NUMBER.
sms_deliver() {
  timeout 10 /usr/local/bin/modemsim-ctl -s "$MODEM_SOCKET" deliver --from "$1" --text "$2"
}
# sms_reply_seen NUMBER TEXT: the modem was given that text for NUMBER
# (the log writes the digits without '+', spaces and '%' encoded).
sms_reply_seen() {
  local text
  text=$(printf '%s' "$2" | sed 's/%/%25/g; s/ /%20/g')
  grep '^submit ' "$MODEM_LOG" | grep -q " to=${1#+} .* text=$text "
}
sms_sent_log() { cat "$MODEM_LOG"; }
