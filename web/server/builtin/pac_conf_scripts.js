/* The conference rooms among the accounts this console watches, with their titles and kind,
   drawn as text from the exchange's answer; a room's number calls it from this account's
   phone (click to dial). */
(function () {
  function draw(xml) {
    var body = document.getElementById("room_rows");
    if (!body || !xml) return;
    while (body.firstChild) body.removeChild(body.firstChild);
    var rooms = xml.getElementsByTagName("Conf");
    for (var i = 0; i < rooms.length; i++) {
      var row = document.createElement("tr"), number = pac_server.text(rooms[i], "N");
      row.className = i % 2 ? "dual_row2" : "dual_row1";
      row.setAttribute("data-room", number);
      var first = document.createElement("td"), link = document.createElement("a");
      first.className = "dual_row_left";
      link.href = "pac_remote_call.htm?dest=" + encodeURIComponent(number);
      link.textContent = number;
      first.appendChild(link);
      row.appendChild(first);
      var values = [pac_server.text(rooms[i], "D"), pac_server.text(rooms[i], "T")];
      for (var j = 0; j < values.length; j++) {
        var td = document.createElement("td");
        td.className = "dual_row_left";
        td.textContent = values[j];
        row.appendChild(td);
      }
      body.appendChild(row);
    }
    var section = document.getElementById("rooms_section");
    if (section) section.style.display = rooms.length ? "" : "none";
  }
  window.addEventListener("load", function () {
    pac_server.get("action=pacconf", draw, function () {});
  });
})();
