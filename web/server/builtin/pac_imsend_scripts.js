/* The message form: how many characters are left of the 4,096 the exchange sends, shown while
   typing (the text comes with the page). On the personal pages the message also goes to the
   consoles of the named accounts that are open (pac_server_scripts.js), besides their phones. */
window.addEventListener("load", function () {
  var box = document.getElementById("im_msg"), left = document.getElementById("im_left");
  if (!box || !left) return;
  function update() {
    left.textContent = left.getAttribute("data-text") + " " + (4096 - box.value.length);
  }
  box.addEventListener("input", update);
  update();
  var form = document.getElementById("im_form"), dest = document.getElementById("im_dest");
  if (!form || !dest || typeof pac_server === "undefined") return;
  form.addEventListener("submit", function () {
    var names = dest.value.split(/\s+/);
    for (var i = 0; i < names.length && i < 50; i++)
      if (names[i] !== "")
        pac_server.post("action=sendim&im_dest=" + encodeURIComponent(names[i]) +
                        "&im_msg=" + encodeURIComponent(box.value), null, function () {});
  });
});
