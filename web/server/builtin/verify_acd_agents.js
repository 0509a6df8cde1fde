/* Agent group page: the names in a field of class "agent_list" are asked of the server when the
   page opens and whenever the field is left; the first name that is no account of the domain is
   shown next to the field with the page's "no such account" text. */

function verify_agent_list(field) {
  var mark = document.getElementById(field.id + "_check");
  if (!mark) return;
  var asked = field.value;
  if (/^\s*$/.test(asked)) {
    mark.textContent = "";
    return;
  }
  var request = new XMLHttpRequest();
  request.open("GET", "ajax.htm?action=verify_agents&accounts=" + encodeURIComponent(asked));
  request.onreadystatechange = function () {
    if (request.readyState !== 4 || request.status !== 200 || !request.responseXML) return;
    // An answer to an older value of the field says nothing about the present one.
    if (field.value !== asked) return;
    var code = request.responseXML.getElementsByTagName("code")[0];
    var name = request.responseXML.getElementsByTagName("extension")[0];
    if (code && code.textContent === "404" && name)
      mark.textContent = " " + page_text("text_no_agent") + " " + name.textContent.replace(/^"|"$/g, "");
    else
      mark.textContent = "";
  };
  request.send(null);
}

window.addEventListener("load", function () {
  var fields = document.getElementsByClassName("agent_list");
  for (var i = 0; i < fields.length; i++) {
    fields[i].addEventListener("blur", function (e) { verify_agent_list(e.target); });
    verify_agent_list(fields[i]);
  }
});
