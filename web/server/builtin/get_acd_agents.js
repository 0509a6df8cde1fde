/* The live figures of an agent group on its agents page: the counters of the day and one row
   per agent, asked of the server when the page opens and then every half minute (the server
   keeps its answer for a minute, so asking more often shows nothing new). The rows arrive as
   table rows the server built and escaped; they replace the rows the page came with. The
   table "live_agents" gets data-loaded="1" after the first answer. A hidden "live_section"
   (a user's queue page) is shown once an answer holds agents. */
(function () {
  var period = 30000;
  var counters = {
    HangupWaiting: "live_hangup_waiting",
    HangupRinging: "live_hangup_ringing",
    RedirectWaiting: "live_redirect_waiting",
    RedirectRinging: "live_redirect_ringing",
    UserInteraction: "live_user_interaction"
  };

  function first_text(xml, name) {
    var e = xml.getElementsByTagName(name)[0];
    return e ? e.textContent : null;
  }

  function two(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function draw(xml) {
    for (var name in counters) {
      var value = first_text(xml, name), cell = document.getElementById(counters[name]);
      if (value !== null && cell) cell.textContent = value;
    }
    var rows = first_text(xml, "Agents"), body = document.getElementById("live_agent_rows");
    if (rows !== null && body) body.innerHTML = rows;
    var now = new Date(), stamp = document.getElementById("agents_updated");
    if (stamp) stamp.textContent = two(now.getHours()) + ":" + two(now.getMinutes()) + ":" + two(now.getSeconds());
    var table = document.getElementById("live_agents");
    if (table) table.setAttribute("data-loaded", "1");
    // On a user's queue page the figures show only to the group's managers: the server sends
    // everybody else an answer without agents.
    var section = document.getElementById("live_section");
    if (section && rows) section.className = "";
  }

  function ask() {
    var request = new XMLHttpRequest();
    request.open("GET", "ajax.htm?action=acd_agents");
    request.onload = function () {
      // An empty answer (the session watches no group) leaves the page as it came.
      if (request.status === 200 && request.responseXML &&
          request.responseXML.getElementsByTagName("Agents").length > 0)
        draw(request.responseXML);
      window.setTimeout(ask, period);
    };
    request.onerror = function () { window.setTimeout(ask, period); };
    request.send(null);
  }

  window.addEventListener("load", function () {
    if (document.getElementById("live_agents")) ask();
  }, false);
})();
