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

/* Restart and restore end every call: asked before the form goes. */
function confirm_restart() {
  return window.confirm(page_text("text_confirm_restart"));
}

function confirm_restore() {
  return window.confirm(page_text("text_confirm_restore"));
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

/* The links of the lists that act (delete, register again, switch domain) must prove that a
   page of this site sent them, as forms do: the server refuses an action link without the
   session's form token. The page carries the token in its logout link; it is added to a link
   of this site with a query when the link is followed. */
function page_form_token() {
  var logout = document.getElementById("logout");
  var m = logout ? /[?&]form_token=([^&]*)/.exec(logout.getAttribute("href") || "") : null;
  return m ? m[1] : "";
}

document.addEventListener("click", function (event) {
  var a = event.target;
  while (a && a.nodeName !== "A") a = a.parentNode;
  if (!a || !a.getAttribute) return;
  var href = a.getAttribute("href") || "";
  if (href.indexOf("?") < 0 || /[?&]form_token=/.test(href) || /^[a-z]+:/i.test(href)) return;
  var token = page_form_token();
  if (token) a.setAttribute("href", href + "&form_token=" + token);
}, false);

/* A select whose choices the server cannot mark (their values are built on the page) names its
   current value in data-current; it is chosen once the page is there, when it is one of them. */
window.addEventListener("load", function () {
  var selects = document.getElementsByTagName("select");
  for (var i = 0; i < selects.length; i++) {
    var current = selects[i].getAttribute("data-current");
    if (current === null) continue;
    for (var j = 0; j < selects[i].options.length; j++)
      if (selects[i].options[j].value === current) selects[i].selectedIndex = j;
  }
});
