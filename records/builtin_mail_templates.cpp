#include "records/builtin_mail_templates.h"

namespace {

// The voicemail notice. Every text a caller chooses goes through htmvar; the words come from
// the dictionary section of the template's name. Plain HTML 4 without images or styles that a
// mail client would have to fetch, so it reads the same in every client.
char const email_voicemail[] = R"(<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{lng subject} {ssi htmvar from}</title>
</head>
<body style="font-family: Arial, Helvetica, sans-serif; font-size: 14px; color: #222; margin: 0; padding: 12px; word-wrap: break-word; overflow-wrap: anywhere;">
<h2>{lng heading}</h2>
<p>{lng hello} {ssi htmvar to},</p>
<p>{lng intro}</p>
<table border="0" cellpadding="4" cellspacing="0" summary="">
<tr><td><b>{lng caller}</b></td><td>{ssi htmvar from}</td></tr>
<tr><td><b>{lng received}</b></td><td>{ssi htmvar time}</td></tr>
<tr><td><b>{lng length}</b></td><td>{ssi htmvar duration} {lng seconds}</td></tr>
</table>
{ssi start vmail_style attach}<p>{lng attached}</p>{ssi stop vmail_style attach}
{ssi start vmail_style plain}<p>{lng call_mailbox}</p>{ssi stop vmail_style plain}
{ssi start vmail_option delete}<p>{lng deleted}</p>{ssi stop vmail_option delete}
</body>
</html>
)";

// A conference invitation: header-like lines that the calendar entry takes its subject,
// summary, description and location from. The variables are the booking's: name, room, number,
// pin (the recipient's own PIN), role ("moderator" or "user").
char const email_conference[] = R"(SUBJECT: {lng invitation}: {ssi variable name}
SUMMARY: {ssi variable name}
DESCRIPTION: {lng dial} {ssi variable number} {lng pin} {ssi variable pin}.{ssi start role moderator} {lng chair}{ssi stop role moderator}
LOCATION: {lng room} {ssi variable room} ({ssi variable number})
)";

// The participants of a running conference, mailed to its chair. `participants` holds the rows
// (time of entry, caller), each caller's text already escaped.
char const email_confstat[] = R"(<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8">
<title>{lng subject} {ssi htmvar conference}</title>
</head>
<body>
<h2>{lng heading} {ssi htmvar conference}</h2>
<table border="0" cellpadding="4" cellspacing="0" summary="">
<tr><th align="left">{lng joined}</th><th align="left">{lng caller}</th></tr>
{ssi variable participants}
</table>
</body>
</html>
)";

struct builtin_template {
  char const* name;
  char const* text;
};

builtin_template const templates[] = {
    {"email_voicemail.htm", email_voicemail},
    {"email_conference.txt", email_conference},
    {"email_confstat.htm", email_confstat},
};

}  // namespace

str builtin_mail_template(str const& name) {
  for (builtin_template const& t : templates)
    if (name == t.name) return str(t.text);
  return str();
}
