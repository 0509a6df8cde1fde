/* The do-not-disturb page: the line above the form says at once what the box will do once
   the form is saved, in the page's language (the texts come with the page). */
window.addEventListener("load", function () {
  var box = document.getElementById("dnd"), state = document.getElementById("dnd_state");
  if (!box || !state) return;
  box.addEventListener("change", function () {
    state.textContent = state.getAttribute(box.checked ? "data-on" : "data-off");
  });
});
