/* The monitor of the personal pages: the extensions this account watches, with their
   do-not-disturb state, waiting messages and calls. The list is drawn from the exchange's
   answer (as text, never as markup) and follows it by long poll: the answer comes back when a
   watched extension changed, or after two minutes. */
(function () {
  var version = "";
  var failures = 0;

  function cell(row, value, name) {
    var td = document.createElement("td");
    td.className = "dual_row_left";
    if (name) td.setAttribute("data-name", name);
    td.textContent = value;
    row.appendChild(td);
  }

  function draw(xml) {
    var body = document.getElementById("monitor_rows");
    if (!body || !xml) return;
    // A call started from a row is ended from its button: no redraw while one is up.
    if (body.querySelector("input[data-call]")) return;
    while (body.firstChild) body.removeChild(body.firstChild);
    var watched = xml.getElementsByTagName("Ex");
    for (var i = 0; i < watched.length; i++) {
      var ex = watched[i], row = document.createElement("tr");
      var name = (pac_server.text(ex, "F") + " " + pac_server.text(ex, "D")).trim();
      var account = pac_server.text(ex, "Account");
      row.className = i % 2 ? "dual_row2" : "dual_row1";
      row.setAttribute("data-account", account);
      cell(row, account + (name ? " (" + name + ")" : ""), "account");
      cell(row, pac_server.text(ex, "DND") === "true" ? pac_server.label("label_dnd") : "", "dnd");
      cell(row, pac_server.text(ex, "VM"), "vm");
      var calls = ex.getElementsByTagName("Call"), shown = [];
      for (var j = 0; j < calls.length; j++)
        shown.push(pac_server.text(calls[j], "To") + " " + pac_server.text(calls[j], "State"));
      cell(row, shown.length ? shown.join(", ") : pac_server.label("label_idle"), "calls");
      if (typeof pac_csta !== "undefined") {
        var td = document.createElement("td");
        td.appendChild(pac_csta.button(account));
        row.appendChild(td);
      }
      body.appendChild(row);
    }
    var empty = document.getElementById("monitor_empty");
    if (empty) empty.style.display = watched.length ? "none" : "";
    var me = document.getElementById("my_messages");
    if (me) me.textContent = pac_server.text(xml, "Me");
  }

  function wait() {
    pac_server.get("action=paccalls&token=" + encodeURIComponent(version), function (xml) {
      failures = 0;
      version = pac_server.text(xml, "Token");
      draw(xml);
      wait();
    }, function () {
      // A lost connection is tried again, later each time up to a minute.
      failures++;
      setTimeout(wait, Math.min(60000, 1000 * failures * failures));
    });
  }

  window.addEventListener("load", function () {
    pac_server.get("action=pacusers", function (xml) { draw(xml); wait(); }, function () {});
  });
})();
