/* Requests of the personal pages to the exchange: "ajax.htm" answers with a small XML document
   (a ResultSet). Actions that change something go as POST with the page's form token. */
var pac_server = (function () {
  function token() {
    var logout = document.getElementById("logout");
    var m = logout ? /[?&]form_token=([^&]*)/.exec(logout.getAttribute("href") || "") : null;
    return m ? m[1] : "";
  }
  function send(method, query, body, done, failed) {
    var request = new XMLHttpRequest();
    request.open(method, "ajax.htm?" + query + (method === "POST" ? "&form_token=" + token() : ""));
    request.onload = function () {
      if (request.status === 200) done(request.responseXML);
      else if (failed) failed(request.status);
    };
    request.onerror = function () { if (failed) failed(0); };
    if (method === "POST") request.setRequestHeader("Content-Type", "text/plain");
    request.send(body || null);
  }
  function text(node, name) {
    var e = node ? node.getElementsByTagName(name)[0] : null;
    return e ? e.textContent : "";
  }
  function label(id) {
    var e = document.getElementById(id);
    return e ? e.textContent : "";
  }
  return {
    get: function (query, done, failed) { send("GET", query, null, done, failed); },
    post: function (query, body, done, failed) { send("POST", query, body, done, failed); },
    text: text,
    label: label
  };
})();
