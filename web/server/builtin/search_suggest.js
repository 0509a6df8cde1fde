/* Suggestions while typing. A text field with the class "suggest_extension" (or
   "suggest_autoattendant", "suggest_conference", "suggest_serviceflag", "suggest_ivr",
   "suggest_adrbook") asks the server for the names of that kind that begin with the word being
   typed (the last word of the field, so lists of names work too) and shows them in a list under
   the field. A click, or Enter on the entry chosen with the arrow keys, puts the name in place
   of that word; Escape or leaving the field closes the list. Names are compared by the server
   as they are stored: the extension names are case-sensitive, the address book is not. The
   address book's entries put their number in the field. A field carries the word of the last
   answer shown in data-answered. */
(function () {
  var kinds = ["extension", "autoattendant", "conference", "serviceflag", "ivr", "adrbook"];

  function kind_of(field) {
    var classes = " " + field.className + " ";
    for (var i = 0; i < kinds.length; i++)
      if (classes.indexOf(" suggest_" + kinds[i] + " ") >= 0) return kinds[i];
    return null;
  }

  function last_word(value) {
    var m = /(\S*)$/.exec(value);
    return m ? m[1] : "";
  }

  function child_text(node, name) {
    var e = node.getElementsByTagName(name)[0];
    return e ? e.textContent : "";
  }

  function attach(field, kind) {
    var list = document.createElement("ul");
    list.className = "suggest_list";
    list.id = field.id + "_suggestions";
    list.style.display = "none";
    field.parentNode.insertBefore(list, field.nextSibling);
    var chosen = -1, timer = 0, asked = null;

    function close() {
      list.style.display = "none";
      list.innerHTML = "";
      chosen = -1;
    }

    function take(name) {
      field.value = field.value.replace(/\S*$/, name);
      close();
      field.focus();
    }

    function mark(n) {
      var items = list.getElementsByTagName("li");
      if (items.length === 0) return;
      chosen = (n + items.length) % items.length;
      for (var i = 0; i < items.length; i++)
        items[i].className = i === chosen ? "chosen" : "";
    }

    function show(xml, word) {
      // An answer to an older word says nothing about the present one.
      if (last_word(field.value) !== word) return;
      close();
      var entries = xml.getElementsByTagName("L");
      for (var i = 0; i < entries.length; i++) {
        var name = child_text(entries[i], "N");
        // The server sends the name in the form it was written in; a name whose written form
        // was made a label (not beginning with what was typed) cannot stand in the field.
        if (name === "" || name.toLowerCase().indexOf(word.toLowerCase()) !== 0) continue;
        var more = (child_text(entries[i], "F") + " " + child_text(entries[i], "D")).replace(/^\s+|\s+$/g, "");
        var item = document.createElement("li");
        item.textContent = more === "" ? name : name + " (" + more + ")";
        item.setAttribute("data-name", name);
        item.addEventListener("mousedown", function (e) {
          e.preventDefault();
          take(this.getAttribute("data-name"));
        }, false);
        list.appendChild(item);
      }
      if (list.firstChild) list.style.display = "block";
      field.setAttribute("data-answered", word);
    }

    function ask() {
      var word = last_word(field.value);
      if (word === "" || word === asked) {
        if (word === "") close();
        return;
      }
      asked = word;
      var request = new XMLHttpRequest();
      request.open("GET", "ajax.htm?action=search_suggest&" + kind + "=" + encodeURIComponent(word));
      request.onload = function () {
        if (request.status === 200 && request.responseXML) show(request.responseXML, word);
      };
      request.send(null);
    }

    field.setAttribute("autocomplete", "off");
    field.addEventListener("input", function () {
      window.clearTimeout(timer);
      asked = null;
      timer = window.setTimeout(ask, 150);
    }, false);
    field.addEventListener("keydown", function (e) {
      if (list.style.display === "none") return;
      if (e.key === "ArrowDown" || e.keyCode === 40) { mark(chosen + 1); e.preventDefault(); }
      else if (e.key === "ArrowUp" || e.keyCode === 38) { mark(chosen - 1); e.preventDefault(); }
      else if (e.key === "Escape" || e.keyCode === 27) { close(); e.preventDefault(); }
      else if ((e.key === "Enter" || e.keyCode === 13) && chosen >= 0) {
        take(list.getElementsByTagName("li")[chosen].getAttribute("data-name"));
        e.preventDefault();
      }
    }, false);
    field.addEventListener("blur", close, false);
  }

  window.addEventListener("load", function () {
    var fields = document.getElementsByTagName("input");
    for (var i = 0; i < fields.length; i++) {
      var kind = fields[i].type === "text" ? kind_of(fields[i]) : null;
      if (kind !== null && fields[i].id) attach(fields[i], kind);
    }
  }, false);
})();
