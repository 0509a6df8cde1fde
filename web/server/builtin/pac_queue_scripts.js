/* The queue of an agent group on a user's page: the calls table follows the exchange by long
   poll. The call list answer comes back when any call changed (or after two minutes); the
   group's calls are then fetched and drawn, and drawn once more when the server's five-second
   copy of them has run out, so that a change right after another one shows too. The labels of
   the states come from the page. */
(function () {
  var token = "";
  var redraw = 0;

  function label(id) {
    var e = document.getElementById(id);
    return e ? (e.textContent || e.innerText || "") : "";
  }

  function get(query, done, failed) {
    var request = new XMLHttpRequest();
    request.open("GET", "ajax.htm?" + query);
    request.onload = function () {
      if (request.status === 200 && request.responseXML) done(request.responseXML);
      else failed();
    };
    request.onerror = failed;
    request.send();
  }

  function first_text(xml, name) {
    var e = xml.getElementsByTagName(name)[0];
    return e ? e.textContent : null;
  }

  function draw_calls() {
    get("action=acd_calls&c=" + encodeURIComponent(label("label_connected")) +
        "&r=" + encodeURIComponent(label("label_ringing")) +
        "&w=" + encodeURIComponent(label("label_waiting")),
        function (xml) {
          var rows = first_text(xml, "Calls");
          var body = document.getElementById("queue_rows");
          if (rows !== null && body) body.innerHTML = rows;
        }, function () {});
  }

  function poll() {
    get("action=call_list&domain=true&token=" + encodeURIComponent(token), function (xml) {
      var next = first_text(xml, "Token");
      if (next !== null) token = next;
      draw_calls();
      window.clearTimeout(redraw);
      redraw = window.setTimeout(draw_calls, 5500);
      poll();
    }, function () {
      window.setTimeout(poll, 5000);
    });
  }

  window.addEventListener("load", poll, false);
})();
