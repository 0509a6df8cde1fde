/* Service flag schedule: each weekday field holds time ranges such as "8:00-12:00 13:00-17:00"
   (hours during which the flag is off), the holiday field month/day items such as "12/25 1/1".
   A field that does not read so is marked when it is left, and the form is not sent while one
   is marked. */

var flag_range = /^\d{1,2}(:\d{1,2})?P?M?-\d{1,2}(:\d{1,2})?P?M?$/;
var flag_day = /^\d{1,2}\/\d{1,2}$/;

function flag_field_ok(field) {
  var pattern = field.getAttribute("data-kind") === "holiday" ? flag_day : flag_range;
  var items = field.value.replace(/^\s+|\s+$/g, "").split(/\s+/);
  for (var i = 0; i < items.length; i++)
    if (items[i] !== "" && !pattern.test(items[i])) return false;
  return true;
}

function verify_flag_field(field) {
  var mark = document.getElementById(field.id + "_check");
  var ok = flag_field_ok(field);
  if (mark) mark.textContent = ok ? "" : " " + page_text("text_flag_format");
  return ok;
}

function verify_flag_form(form) {
  var ok = true;
  var fields = form.getElementsByTagName("input");
  for (var i = 0; i < fields.length; i++)
    if (fields[i].getAttribute("data-kind") && !verify_flag_field(fields[i])) ok = false;
  return ok;
}
