// The two reports of a finished message: the voicemail e-mail to the mailbox owner (an HTML
// notice, with or without the WAV file attached) with the owner's "delete"/"read" choice applied
// afterwards, and the MailboxFile request that tells an outside application server a file was
// written.
//
// Delete after mailing. A message whose owner wants it deleted once mailed stays, row and file,
// until the mail is done with it: with the file attached, until the last copy (one per address)
// has its outcome; it goes when at least one copy was accepted and stays when every copy was
// refused or given up, so a mail server that refuses loses no message. With the notice alone
// the message goes as soon as the notice is queued. Nothing at all changes when no mail could be
// queued. The copies still waiting are remembered in memory only: after a restart, outcomes of
// older mails keep their messages.
//
// Control half only, with pbx_mutex held. The mail and the request are queued for the mail and
// HTTP client threads; nothing here waits for the network.
#pragma once

#include "core/str.h"

// Mails the messages row to its owner according to the owner's `email_vmail` ("attach",
// "plain", anything else: nothing) and then applies `vmail_option` ("delete", "read").
void send_voicemail_email(int row);

// Queues the MailboxFile SOAP request to the URL of setting soap_mailbox_file (nothing when it
// is empty); purpose "mailbox" for a message file, "record" for a policy recording.
void post_mailbox_file(str const& call_id, str const& file, str const& purpose);

// The outcome of one finished mail ("sent", "rejected", "given up"), its recipient and its
// attachment lines ("path flag"), from the mail thread.
void voicemail_mail_outcome(str const& outcome, str const& to, str const& attachments);

// The MailboxFile body inside its envelope.
[[nodiscard]] str mailbox_file_request(str const& call_id, str const& file, str const& purpose);
