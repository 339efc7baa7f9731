#!/usr/bin/env python3
# Rewrites flat storage calls (db.x( / db_.x() into repository calls. Idempotent.
import re, sys, pathlib
repos = {
 'accounts': 'create_user user_by_id user_by_name update_profile set_password set_totp_pending enable_totp disable_totp replace_recovery_codes use_recovery_code consume_totp_step create_session rotate_refresh session_active create_challenge challenge_user challenge_failed consume_challenge',
 'guilds': 'create_server server servers_of update_server delete_server is_member member_ids members member_role_ids mutual_servers remove_member ban is_banned create_invite join_invite roles role create_role update_role delete_role set_role_positions add_member_role remove_member_role emoji add_emoji delete_emoji',
 'channels': 'channels channel create_channel update_channel delete_channel set_channel_layout categories category create_category update_category delete_category set_category_positions overrides set_override delete_override open_conversation conversation_members conversations_of',
 'messages': 'insert_message message list_messages list_pins list_thread edit_message delete_message set_pinned react distinct_reactions search',
 'mls': 'add_key_packages count_key_packages claim_key_package queue_deliveries take_inbox store_backup backup',
 'misc': 'create_event event sign_up signups create_ticket ticket tickets claim_ticket close_ticket record_upload upload',
}
m2r = {m: r for r, ms in repos.items() for m in ms.split()}
pat = re.compile(r'\b(db_?|store_?)(\.|->)(' + '|'.join(sorted(m2r, key=len, reverse=True)) + r')\(')
for f in sys.argv[1:]:
    p = pathlib.Path(f); s = p.read_text()
    n = pat.sub(lambda m: f"{m.group(1)}{m.group(2)}{m2r[m.group(3)]}().{m.group(3)}(", s)
    if n != s: p.write_text(n); print('rewrote', f)
