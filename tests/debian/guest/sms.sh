# placeholder until the emulated modem lands
sms_deliver() { :; }
sms_reply_seen() { false; }
sms_sent_log() { :; }
