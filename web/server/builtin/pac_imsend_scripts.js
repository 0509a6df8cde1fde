/* The message form: how many characters are left of the 4,096 the exchange sends, shown while
   typing (the text comes with the page). */
window.addEventListener("load", function () {
  var box = document.getElementById("im_msg"), left = document.getElementById("im_left");
  if (!box || !left) return;
  function update() {
    left.textContent = left.getAttribute("data-text") + " " + (4096 - box.value.length);
  }
  box.addEventListener("input", update);
  update();
});
