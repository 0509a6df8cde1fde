/* Calls from the monitor: each watched extension's row gets a button that asks the exchange
   (CSTA MakeCall) to ring this account's phone and then call the extension; while that call
   is up the button ends it (ClearCall). The exchange acts only for the logged-in account. */
var pac_csta = (function () {
  function xml_text(s) {
    return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }
  function me() {
    var table = document.getElementById("monitor");
    return table ? table.getAttribute("data-me") || "" : "";
  }
  function device(name) { return "sip:" + name + "@" + me().split("@")[1]; }
  function status(text) {
    var e = document.getElementById("csta_status");
    if (e) e.textContent = text;
  }
  function call_id(xml) {
    var e = xml ? xml.getElementsByTagName("callID")[0] : null;
    return e ? e.textContent : "";
  }
  function make_call(button, name) {
    var body = "<MakeCall><callingDevice>" + xml_text("sip:" + me()) + "</callingDevice>" +
               "<calledDirectoryNumber>" + xml_text(device(name)) + "</calledDirectoryNumber></MakeCall>";
    pac_server.post("action=csta&cmd=MakeCall", body, function (xml) {
      var id = call_id(xml);
      button.setAttribute("data-call", id);
      button.value = pac_server.label("label_hang_up");
      status(id ? pac_server.label("label_ringing") + " " + name : pac_server.label("label_failed"));
    }, function (code) { status(pac_server.label("label_failed") + " (" + code + ")"); });
  }
  function clear_call(button) {
    var body = "<ClearCall><callToBeCleared><callID>" + xml_text(button.getAttribute("data-call")) +
               "</callID><deviceID>" + xml_text("sip:" + me()) + "</deviceID></callToBeCleared></ClearCall>";
    pac_server.post("action=csta&cmd=ClearCall", body, function () {
      button.removeAttribute("data-call");
      button.value = pac_server.label("label_call");
      status("");
    }, function (code) { status(pac_server.label("label_failed") + " (" + code + ")"); });
  }
  return {
    // A button for the row of the extension `name`.
    button: function (name) {
      var b = document.createElement("input");
      b.type = "button";
      b.className = "button call";
      b.value = pac_server.label("label_call");
      b.addEventListener("click", function () {
        if (b.getAttribute("data-call")) clear_call(b); else make_call(b, name);
      });
      return b;
    }
  };
})();
