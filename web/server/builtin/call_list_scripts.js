/* The live call views (dom_calls.htm, reg_calls.htm): the page asks the exchange for its call
   list as a long poll (the answer comes when the calls change, or after two minutes without a
   change) and redraws the table from each answer, so the view follows the calls without a
   reload. Every value of the answer goes into the page as text, never as markup: the parties'
   names are whatever callers sent. Visible texts come from the hidden spans of the page. */
(function () {
  "use strict";
  var token = "";
  var failures = 0;

  function page_text(id) {
    var e = document.getElementById(id);
    return e ? (e.textContent || "") : "";
  }

  function value_of(call, name) {
    var e = call.getElementsByTagName(name)[0];
    return e ? (e.textContent || "") : "";
  }

  /* The session's form token, which the hang-up link needs; the page carries it in its logout
     link. */
  function form_token() {
    var logout = document.getElementById("logout");
    var m = logout ? /[?&]form_token=([^&]*)/.exec(logout.getAttribute("href") || "") : null;
    return m ? m[1] : "";
  }

  function text_cell(row, content) {
    var td = document.createElement("td");
    td.appendChild(document.createTextNode(content));
    row.appendChild(td);
    return td;
  }

  function hang_up_cell(row, index) {
    var td = document.createElement("td");
    var a = document.createElement("a");
    var page = window.location.pathname.replace(/^.*\//, "") || "dom_calls.htm";
    a.setAttribute("href", page + "?delete_call=" + encodeURIComponent(index) +
                   "&form_token=" + form_token());
    a.className = "hang_up";
    a.onclick = function () { return window.confirm(page_text("text_confirm_hang_up")); };
    a.appendChild(document.createTextNode(page_text("text_hang_up")));
    td.appendChild(a);
    row.appendChild(td);
  }

  function draw(answer) {
    var body = document.getElementById("live_rows");
    var calls = answer.getElementsByTagName("Call");
    while (body.firstChild) body.removeChild(body.firstChild);
    for (var i = 0; i < calls.length; i++) {
      var call = calls[i];
      var row = document.createElement("tr");
      var index = value_of(call, "Index");
      row.className = i % 2 === 0 ? "dual_row1" : "dual_row2";
      row.setAttribute("data-index", index);
      text_cell(row, value_of(call, "Start"));
      text_cell(row, value_of(call, "From"));
      text_cell(row, value_of(call, "To"));
      text_cell(row, value_of(call, "State"));
      text_cell(row, value_of(call, "Gain"));
      hang_up_cell(row, index);
      body.appendChild(row);
    }
    var status = document.getElementById("live_status");
    status.textContent = calls.length === 0 ? page_text("text_no_calls") : "";
  }

  function poll() {
    var table = document.getElementById("live_calls");
    var request = new XMLHttpRequest();
    request.open("GET", "ajax.htm?action=call_list&domain=" + table.getAttribute("data-domain") +
                 "&token=" + encodeURIComponent(token), true);
    request.onreadystatechange = function () {
      if (request.readyState !== 4) return;
      var answer = request.responseXML;
      var next = answer ? answer.getElementsByTagName("Token")[0] : null;
      if (request.status === 200 && next) {
        failures = 0;
        token = next.textContent || "";
        draw(answer);
        poll();
        return;
      }
      /* The exchange restarted, the session ended or the network is down: say so and try again
         after a growing pause (at most 30 s), so a lost server is not asked in a tight loop. */
      failures++;
      document.getElementById("live_status").textContent = page_text("text_connection_lost");
      window.setTimeout(poll, Math.min(30000, 1000 * failures));
    };
    request.send(null);
  }

  document.addEventListener("DOMContentLoaded", poll, false);
})();
