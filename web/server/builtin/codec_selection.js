/* Codec order of the settings pages: the list box "codec_list" shows the codecs in the order of
   the hidden field "codec_preference" (payload type numbers separated by blanks); the buttons
   "codec_up" and "codec_down" move the selected codec, and the order goes back into the field
   whenever it changes, so the form posts it as it stands. Codecs the field leaves out stay at
   the end, marked unused; "codec_toggle" uses or leaves out the selected one. */

function codec_order_from_field(list, field) {
  var wanted = field.value.split(/\s+/);
  for (var i = wanted.length - 1; i >= 0; i--) {
    for (var j = 0; j < list.options.length; j++) {
      if (list.options[j].value === wanted[i]) {
        list.insertBefore(list.options[j], list.options[0]);
        break;
      }
    }
  }
  for (var k = 0; k < list.options.length; k++)
    list.options[k].setAttribute("data-used", wanted.indexOf(list.options[k].value) >= 0 ? "1" : "0");
}

function codec_order_to_field(list, field) {
  var order = [];
  for (var i = 0; i < list.options.length; i++)
    if (list.options[i].getAttribute("data-used") === "1") order.push(list.options[i].value);
  field.value = order.join(" ");
}

function codec_move(list, field, step) {
  var at = list.selectedIndex;
  var to = at + step;
  if (at < 0 || to < 0 || to >= list.options.length) return;
  var moved = list.options[at];
  list.insertBefore(moved, step < 0 ? list.options[to] : list.options[to].nextSibling);
  moved.selected = true;
  codec_order_to_field(list, field);
}

function codec_mark_unused(list) {
  for (var i = 0; i < list.options.length; i++) {
    var option = list.options[i];
    var mark = option.getAttribute("data-used") === "1" ? "" : " \u2013 " + list.getAttribute("data-unused");
    option.textContent = option.getAttribute("data-name") + mark;
  }
}

window.addEventListener("load", function () {
  var list = document.getElementById("codec_list");
  var field = document.getElementById("codec_preference");
  if (!list || !field) return;
  for (var i = 0; i < list.options.length; i++)
    list.options[i].setAttribute("data-name", list.options[i].textContent);
  codec_order_from_field(list, field);
  codec_mark_unused(list);
  document.getElementById("codec_up").addEventListener("click", function () { codec_move(list, field, -1); }, false);
  document.getElementById("codec_down").addEventListener("click", function () { codec_move(list, field, 1); }, false);
  document.getElementById("codec_toggle").addEventListener("click", function () {
    var option = list.options[list.selectedIndex];
    if (!option) return;
    // One codec at least stays offered: an empty list would mean no call could agree on one.
    if (option.getAttribute("data-used") === "1" && field.value.split(/\s+/).length < 2) return;
    option.setAttribute("data-used", option.getAttribute("data-used") === "1" ? "0" : "1");
    codec_order_to_field(list, field);
    codec_mark_unused(list);
  }, false);
}, false);
