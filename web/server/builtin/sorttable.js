/* Lists: a click on a heading of a table of class "sortable" orders its rows by that column,
   a second click the other way round. Numbers compare as numbers, other texts as the reader's
   language sorts them; the heading row stays on top and the row colours alternate again. */

function sort_table_by(table, column) {
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows, 1);
  var down = table.getAttribute("data-sorted") === String(column);
  function key(row) {
    var cell = row.cells[column];
    return cell ? (cell.textContent || "").replace(/^\s+|\s+$/g, "") : "";
  }
  rows.sort(function (a, b) {
    var x = key(a), y = key(b);
    var nx = parseFloat(x), ny = parseFloat(y);
    var order = !isNaN(nx) && !isNaN(ny) && String(nx) === x && String(ny) === y
        ? nx - ny : x.localeCompare(y);
    return down ? -order : order;
  });
  for (var i = 0; i < rows.length; i++) {
    body.appendChild(rows[i]);
    rows[i].className = rows[i].className.replace(/\bdual_row[12]\b/, "dual_row" + (i % 2 + 1));
  }
  table.setAttribute("data-sorted", down ? "" : String(column));
}

function make_sortable(table) {
  var heads = table.rows.length ? table.rows[0].cells : [];
  for (var i = 0; i < heads.length; i++) {
    if ((heads[i].textContent || "") === "") continue;
    heads[i].className += " sort_heading";
    heads[i].onclick = (function (n) { return function () { sort_table_by(table, n); }; })(i);
  }
}

(function () {
  function start() {
    var tables = document.getElementsByTagName("table");
    for (var i = 0; i < tables.length; i++)
      if (/\bsortable\b/.test(tables[i].className)) make_sortable(tables[i]);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
