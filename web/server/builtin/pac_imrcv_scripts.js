/* Instant messages to this account's console: the page waits for one by long poll (the answer
   comes with a message or after two minutes) and shows each, newest first, as text. */
(function () {
  var failures = 0;

  function show(message) {
    var list = document.getElementById("received");
    if (!list || message === "") return;
    var item = document.createElement("li");
    var time = document.createElement("span");
    time.className = "hint";
    time.textContent = new Date().toLocaleTimeString() + " ";
    item.appendChild(time);
    item.appendChild(document.createTextNode(message));
    list.insertBefore(item, list.firstChild);
    var none = document.getElementById("none_received");
    if (none) none.style.display = "none";
  }

  function wait() {
    pac_server.get("action=wait_for_im", function (xml) {
      failures = 0;
      show(pac_server.text(xml, "IM"));
      wait();
    }, function () {
      failures++;
      setTimeout(wait, Math.min(60000, 1000 * failures * failures));
    });
  }

  window.addEventListener("load", wait);
})();
