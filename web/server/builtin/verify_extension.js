/* Account pages: a name typed into a field of class "verify" is checked as soon as the field is
   left; a name that is taken shows the page's "exists" text next to the field. The edit page
   also decides which password hints go out with the form. */

function verify_names(field) {
  var mark = document.getElementById(field.id + "_check");
  if (!mark) return;
  mark.textContent = "";
  var own = (field.getAttribute("data-own") || "").split(/\s+/);
  var names = field.value.split(/[\s\/]+/);
  for (var i = 0; i < names.length; i++) {
    var name = names[i];
    if (name === "" || own.indexOf(name) >= 0) continue;
    verify_one(name, mark);
  }
}

function verify_one(name, mark) {
  var request = new XMLHttpRequest();
  request.open("GET", "ajax.htm?action=verify_extension&extension=" + encodeURIComponent(name));
  request.onreadystatechange = function () {
    if (request.readyState !== 4 || request.status !== 200 || !request.responseXML) return;
    var code = request.responseXML.getElementsByTagName("code")[0];
    if (code && code.textContent === "200") mark.textContent = " " + page_text("text_name_exists");
  };
  request.send(null);
}

/* The server sets a password only when its hint is posted; two empty fields then clear it.
   So a hint goes out only for a pair that was typed into, or for all pairs when the page's
   "clear" box is ticked; the two fields of a pair must agree. */
function prepare_account_form(form) {
  var clear = document.getElementById("clear_passwords");
  var hints = form.getElementsByClassName("password_hint");
  for (var i = 0; i < hints.length; i++) {
    var parts = hints[i].value.split(":");
    var a = document.getElementById(parts[1]), b = document.getElementById(parts[2]);
    if (!check_pair(parts[1], parts[2])) return false;
    hints[i].disabled = !((clear && clear.checked) || a.value !== "" || b.value !== "");
  }
  return true;
}

window.addEventListener("load", function () {
  // The account's own settings forms carry no handler in their markup.
  var forms = document.getElementsByClassName("account_form");
  for (var f = 0; f < forms.length; f++)
    forms[f].addEventListener("submit", function (e) {
      if (!prepare_account_form(e.target)) e.preventDefault();
    });
  var fields = document.getElementsByClassName("verify");
  for (var i = 0; i < fields.length; i++)
    fields[i].addEventListener("blur", function (e) { verify_names(e.target); });
});
