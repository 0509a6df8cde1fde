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

/* Names for what the list builders write without one: the edit, delete and copy icons get the
   page's words as their text, a field in a table the heading of its column (or the first cell
   of its row), a select that a label names by its name gets that name as its id, so that the
   label belongs to it. */
function name_controls() {
  var icons = {edit: "text_edit", "delete": "text_delete", copy: "text_copy"};
  var images = document.getElementsByTagName("img");
  for (var i = 0; i < images.length; i++) {
    var img = images[i];
    if (img.hasAttribute("alt")) continue;
    var m = /(edit|delete|copy)_[a-z]+\.[a-z]+$/.exec(img.getAttribute("src") || "");
    img.setAttribute("alt", m ? page_text(icons[m[1]]) : "");
  }
  var controls = document.querySelectorAll("input, select, textarea");
  for (var i = 0; i < controls.length; i++) {
    var c = controls[i], type = (c.getAttribute("type") || "").toLowerCase();
    if (type === "hidden" || type === "submit" || type === "button" || c.hasAttribute("aria-label"))
      continue;
    if (c.id && document.querySelector("label[for='" + c.id + "']")) continue;
    if (!c.id && c.name && document.querySelector("label[for='" + c.name + "']") &&
        !document.getElementById(c.name)) {
      c.id = c.name;
      continue;
    }
    if (c.closest && c.closest("label")) continue;
    var cell = c.closest ? c.closest("td, th") : null, text = "";
    if (cell) {
      var table = cell.closest("table"), row = cell.parentNode;
      var head = table && table.querySelector("tr");
      if (head && head !== row && head.cells[cell.cellIndex] && head.cells[cell.cellIndex].tagName === "TH")
        text = head.cells[cell.cellIndex].textContent;
      if (!text && row.cells.length > 1 && row.cells[0] !== cell) text = row.cells[0].textContent;
    }
    if (!text && c.closest && c.closest("fieldset")) {
      var legend = c.closest("fieldset").querySelector("legend");
      if (legend) text = legend.textContent;
    }
    if (text) c.setAttribute("aria-label", text.replace(/\s+/g, " ").replace(/:\s*$/, "").trim());
  }
}
if (document.addEventListener) document.addEventListener("DOMContentLoaded", name_controls);
