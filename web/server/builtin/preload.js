/* The landing pages after logging in load the images that the next pages show in another state
   (a tab selected or not, the list icons) into the browser's cache once the page is drawn, so
   that those pages draw whole at once. */
(function () {
  var names = ["main_sel0.gif", "main_sel1.gif", "main_sel2.gif", "main_slice1.gif", "main_slice2.gif",
               "sub_sel0.gif", "sub_sel1.gif", "sub_sel2.gif", "sub_slice1.gif", "sub_slice2.gif",
               "tab_end.gif", "sel_tab_end.gif", "pointer.png", "edit_trans.gif", "delete_trans.gif",
               "copy_trans.gif", "new_trans.gif"];
  var kept = [];
  window.addEventListener("load", function () {
    for (var i = 0; i < names.length; i++) {
      var image = new Image();
      image.src = "img/" + names[i];
      kept.push(image);
    }
    document.documentElement.setAttribute("data-preloaded", String(kept.length));
  }, false);
})();
