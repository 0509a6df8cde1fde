/* Shared scripts of the administration and user pages. Texts come from the page (the hidden
   spans of the footers), so that they follow the dictionary and the page language. */

function page_text(id) {
  var e = document.getElementById(id);
  return e ? (e.textContent || e.innerText || "") : "";
}

/* List pages: asked before a delete or copy link is followed. */
function confirm_delete() {
  return window.confirm(page_text("text_confirm_delete"));
}

function confirm_copy() {
  return window.confirm(page_text("text_confirm_copy"));
}

/* A password and its repetition must agree before the form goes out (the server ignores a pair
   that differs, which would look like a save that did nothing). */
function check_pair(first, second) {
  var a = document.getElementById(first), b = document.getElementById(second);
  if (!a || !b || a.value === b.value) return true;
  window.alert(page_text("text_password_mismatch"));
  b.focus();
  return false;
}

function check_admin_password() {
  return check_pair("pw_pass1", "pw_pass2");
}

function check_email_password() {
  return check_pair("email_pass", "email_pass2");
}

/* Delete links of the lists change the configuration by a GET: they carry the session's form
   token, added as the link is followed, so that a link from another site deletes nothing. */
document.addEventListener("click", function (e) {
  var a = e.target;
  while (a && a.tagName !== "A") a = a.parentNode;
  if (!a || !a.href || a.href.indexOf("form_token=") >= 0) return;
  if (!/[?&](delalias|trunkdel|adrbookdel|dialplandel|domaindel|bd|da|msgdel|delete_call)=/.test(a.href)) return;
  var token = page_text("text_form_token");
  if (token) a.href += "&form_token=" + encodeURIComponent(token);
}, true);
