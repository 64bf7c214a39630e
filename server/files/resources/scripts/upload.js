/*
 * Fendrel's upload controls, loaded by the page script (customer.js) on
 * listing pages of a share that takes uploads. Files go by the tus protocol
 * through tus-js-client (loaded on the first upload) in 8 MiB pieces: a cut
 * connection is tried again with back-off, and a file picked again after a
 * reload goes on where it stopped. Whole folders (picked or dropped) keep
 * their structure: MKCOL for each folder, then the files. Texts and helpers
 * come from window.fendrel.
 */
(function (window, document) {
  'use strict';

  var fendrel = window.fendrel;
  if (!fendrel)
    return;
  var texts = fendrel.texts;

  fendrel.showUpload = function showUpload(folder) {
    var $ = window.jQuery;
    var $input = $('<input type="file" multiple id="fx-upload-input">').css('display', 'none');
    var $button = $('<a href="#" id="fx-upload"></a>').text(texts.upload);
    $button.on('click', function (event) {
      event.preventDefault();
      $input[0].click();
    });
    $input.on('change', function () {
      var files = this.files;
      if (files && files.length)
        fendrel.uploadFiles(folder, fendrel.pickedItems(files));
      this.value = '';
    });
    fendrel.addControl($button);
    fendrel.toolbar().append($input);

    // Whole folders, where the browser can pick them.
    var $folderInput = $('<input type="file" multiple webkitdirectory id="fx-upload-folder-input">')
      .css('display', 'none');
    if ('webkitdirectory' in $folderInput[0]) {
      var $folderButton = $('<a href="#" id="fx-upload-folder"></a>').text(texts.uploadFolder);
      $folderButton.on('click', function (event) {
        event.preventDefault();
        $folderInput[0].click();
      });
      $folderInput.on('change', function () {
        var files = this.files;
        if (files && files.length)
          fendrel.uploadFiles(folder, fendrel.pickedItems(files));
        this.value = '';
      });
      fendrel.addControl($folderButton);
      fendrel.toolbar().append($folderInput);
    }
    fendrel.offerNewFolder(folder);

    // Files and folders dropped anywhere on the page (desktop browsers).
    var carriesFiles = function (event) {
      var types = event.originalEvent.dataTransfer && event.originalEvent.dataTransfer.types;
      return types && $.inArray('Files', $.makeArray(types)) >= 0;
    };
    $(document).on('dragover', function (event) {
      if (!carriesFiles(event))
        return;
      event.preventDefault();
      event.originalEvent.dataTransfer.dropEffect = 'copy';
      $('body').addClass('fx-dragging');
    }).on('dragleave', function (event) {
      if (!event.originalEvent.relatedTarget)
        $('body').removeClass('fx-dragging');
    }).on('drop', function (event) {
      $('body').removeClass('fx-dragging');
      var transfer = event.originalEvent.dataTransfer;
      if (!transfer || !transfer.files || !transfer.files.length)
        return;
      event.preventDefault();
      fendrel.droppedItems(transfer, function (items) {
        fendrel.uploadFiles(folder, items);
      });
    });
  };

  // Picked files as upload items: {file, dir}, dir the folder below this
  // one ("" or "a/b/"), from the path a folder pick gives each file.
  fendrel.pickedItems = function pickedItems(files) {
    var items = [];
    for (var i = 0; i < files.length; i += 1) {
      var path = files[i].webkitRelativePath || '';
      var slash = path.lastIndexOf('/');
      items.push({ file: files[i], dir: slash > 0 ? path.substring(0, slash + 1) : '' });
    }
    return items;
  };

  // Dropped entries as upload items, folders walked to the end; a folder
  // (also an empty one) is an item without a file.
  fendrel.droppedItems = function droppedItems(transfer, done) {
    var entries = [];
    var list = transfer.items || [];
    for (var i = 0; i < list.length; i += 1) {
      var entry = list[i].webkitGetAsEntry ? list[i].webkitGetAsEntry() : null;
      if (entry)
        entries.push(entry);
    }
    if (!entries.length) {
      done(fendrel.pickedItems(transfer.files));
      return;
    }
    var items = [];
    var pending = 0;
    var finish = function () {
      pending -= 1;
      if (pending === 0)
        done(items);
    };
    var visit = function (entry, dir) {
      pending += 1;
      if (entry.isFile) {
        entry.file(function (file) {
          items.push({ file: file, dir: dir });
          finish();
        }, finish);
      } else if (entry.isDirectory) {
        var inner = dir + entry.name + '/';
        items.push({ file: null, dir: inner });
        var reader = entry.createReader();
        // A folder's entries come in batches until an empty one.
        var read = function () {
          reader.readEntries(function (batch) {
            if (!batch.length) {
              finish();
              return;
            }
            for (var j = 0; j < batch.length; j += 1)
              visit(batch[j], inner);
            read();
          }, finish);
        };
        read();
      } else {
        finish();
      }
    };
    for (var k = 0; k < entries.length; k += 1)
      visit(entries[k], '');
  };

  // A folder path below this one ("a/b/"), percent-encoded by segment.
  fendrel.encodeDir = function encodeDir(dir) {
    var parts = dir.split('/');
    for (var i = 0; i < parts.length; i += 1)
      parts[i] = encodeURIComponent(parts[i]);
    return parts.join('/');
  };

  // Makes the folders `dirs` ("a/", "a/b/" …, parents first) one after the
  // other; one that exists already is fine.
  fendrel.makeFolders = function makeFolders(folder, dirs, done) {
    var next = function (i) {
      if (i >= dirs.length) {
        done(true);
        return;
      }
      var request = new window.XMLHttpRequest();
      request.open('MKCOL', folder + fendrel.encodeDir(dirs[i]));
      request.onload = function () {
        if (request.status === 201 || request.status === 405)
          next(i + 1);
        else
          done(false, request.status);
      };
      request.onerror = function () { done(false, 0); };
      request.send();
    };
    next(0);
  };

  // What a refusal means to the visitor.
  fendrel.uploadResult = function uploadResult(status) {
    return texts.uploadStatus[status] || texts.uploadFailed + ' (' + status + ')';
  };

  // The folders first, then one file after the other, each in its own row.
  fendrel.uploadFiles = function uploadFiles(folder, items) {
    var $ = window.jQuery;
    var $list = $('#fx-uploads');
    if (!$list.length) {
      $list = $('<div id="fx-uploads"></div>');
      fendrel.toolbar().after($list);
    }
    var $all = $('#fx-upload-all');
    if (!$all.length) {
      $all = $('<div id="fx-upload-all"></div>');
      $('<span></span>').text(texts.uploadAll).appendTo($all);
      $('<progress max="100" value="0"></progress>').appendTo($all);
      $list.before($all);
    }
    var dirs = [];
    var queue = [];
    $.each(items, function (i, item) {
      // Every folder on the way, parents before their children.
      var parts = item.dir.split('/');
      for (var depth = 1; depth < parts.length; depth += 1) {
        var dir = parts.slice(0, depth).join('/') + '/';
        if ($.inArray(dir, dirs) < 0)
          dirs.push(dir);
      }
      if (!item.file)
        return;
      var $row = $('<div class="fx-upload-row"></div>');
      $('<span class="fx-upload-name"></span>').text(item.dir + item.file.name).appendTo($row);
      $('<progress max="100" value="0"></progress>').appendTo($row);
      $('<span class="fx-upload-result"></span>').text(texts.uploadWaiting).appendTo($row);
      $list.append($row);
      queue.push({ file: item.file, dir: item.dir, row: $row, sent: 0 });
    });
    dirs.sort(function (a, b) { return a.split('/').length - b.split('/').length; });
    fendrel.uploadsPending = (fendrel.uploadsPending || 0) + queue.length;
    fendrel.uploadBatches = (fendrel.uploadBatches || []).concat([queue]);
    var failed = false;
    var showAll = function () {
      var total = 0;
      var sent = 0;
      $.each(fendrel.uploadBatches, function (i, batch) {
        $.each(batch, function (j, entry) {
          total += entry.file.size;
          sent += entry.sent;
        });
      });
      $all.find('progress').attr('value', total > 0 ? Math.floor(sent * 100 / total) : 100);
    };
    var finished = function () {
      fendrel.uploadsPending -= 1;
      if (fendrel.uploadsPending === 0) {
        // A failure stays readable a while before the listing comes back.
        window.setTimeout(function () { window.location.reload(); },
                          failed ? fendrel.reloadAfterFailure : fendrel.reloadAfterSuccess);
      }
    };
    var next = function () {
      var item = queue.shift();
      if (!item)
        return;
      fendrel.uploadOne(folder + fendrel.encodeDir(item.dir), item.file, item.row, function (sent) {
        item.sent = sent;
        showAll();
      }, function (ok) {
        failed = failed || !ok;
        if (ok)
          item.sent = item.file.size;
        showAll();
        finished();
        next();
      });
    };
    var start = function () {
      fendrel.makeFolders(folder, dirs, function (ok, status) {
        if (ok) {
          next();
          return;
        }
        failed = true;
        var item;
        while ((item = queue.shift())) {
          item.row.addClass('fx-upload-failed');
          item.row.find('.fx-upload-result').text(fendrel.uploadResult(status));
          finished();
        }
      });
    };
    // Without the uploader (not loaded), files go by PUT.
    fendrel.loadScript(fendrel.uploaderUrl, start);
  };

  fendrel.reloadAfterSuccess = 1000;
  fendrel.reloadAfterFailure = 5000;
  // Pieces well below the body limits of proxies in front of a tunnel.
  fendrel.chunkSize = 8 * 1024 * 1024;
  // Back-off after a lost connection: about five minutes in all.
  fendrel.retryDelays = [0, 1000, 3000, 5000, 10000, 10000, 20000, 20000, 30000, 30000,
                         60000, 60000, 60000];
  fendrel.uploaderUrl = '/_internal_/scripts/tus-js-client-4.3.1.min.js';

  // One file into the folder at `target` (ending in "/"); `progress(sent)`
  // as bytes go, `done(ok)` at the end.
  fendrel.uploadOne = function uploadOne(target, file, $row, progress, done) {
    var tus = window.tus;
    if (!tus || !tus.isSupported || !window.Promise) {
      fendrel.uploadByPut(target, file, $row, progress, done);
      return;
    }
    var $bar = $row.find('progress');
    var $result = $row.find('.fx-upload-result');
    var settle = function (ok, status) {
      if (ok)
        $bar.attr('value', 100);
      $row.addClass(ok ? 'fx-upload-ok' : 'fx-upload-failed');
      $result.text(ok ? texts.uploadDone : fendrel.uploadResult(status));
      done(ok);
    };
    var upload = new tus.Upload(file, {
      endpoint: window.location.protocol + '//' + window.location.host + target + '?tus',
      chunkSize: fendrel.chunkSize,
      retryDelays: fendrel.retryDelays,
      metadata: { filename: file.name, filetype: file.type || 'application/octet-stream' },
      removeFingerprintOnSuccess: true,
      onProgress: function (sent, total) {
        if (total > 0)
          $bar.attr('value', Math.floor(sent * 100 / total));
        $result.text(texts.uploading);
        progress(sent);
      },
      onShouldRetry: function (error) {
        var response = error.originalResponse;
        var status = response ? response.getStatus() : 0;
        var request = error.originalRequest;
        var creating = request && request.getMethod() === 'POST';
        // A refusal stays one; a lost connection, a server error or a
        // conflict over the offset is tried again. A 409 to the creation
        // means the folder is gone: no retry brings it back.
        var again = !(status >= 400 && status < 500) ||
                    (!creating && (status === 409 || status === 423));
        if (again)
          $result.text(texts.uploadRetrying);
        return again;
      },
      onSuccess: function () { settle(true); },
      onError: function (error) {
        var response = error && error.originalResponse;
        settle(false, response ? response.getStatus() : 0);
      }
    });
    $result.text(texts.uploading);
    // The same file picked again in this folder goes on where it stopped.
    upload.findPreviousUploads().then(function (previous) {
      if (previous.length)
        upload.resumeFromPreviousUpload(previous[0]);
      upload.start();
    }, function () {
      upload.start();
    });
  };

  // The plain way, for browsers without the uploader.
  fendrel.uploadByPut = function uploadByPut(target, file, $row, progress, done) {
    var $bar = $row.find('progress');
    var $result = $row.find('.fx-upload-result');
    var request = new window.XMLHttpRequest();
    request.open('PUT', target + encodeURIComponent(file.name));
    request.upload.onprogress = function (event) {
      if (event.lengthComputable && event.total > 0)
        $bar.attr('value', Math.floor(event.loaded * 100 / event.total));
      progress(event.loaded);
    };
    request.onload = function () {
      var ok = request.status === 201;
      if (ok)
        $bar.attr('value', 100);
      $row.addClass(ok ? 'fx-upload-ok' : 'fx-upload-failed');
      $result.text(ok ? texts.uploadDone : fendrel.uploadResult(request.status));
      done(ok);
    };
    request.onerror = request.onabort = function () {
      $row.addClass('fx-upload-failed');
      $result.text(texts.uploadFailed);
      done(false);
    };
    $result.text(texts.uploading);
    request.send(file);
  };

  // New folder: the "新建文件夹" button opens a small form (a name and
  // "创建"); the folder is made by MKCOL and the listing comes back.
  fendrel.offerNewFolder = function offerNewFolder(folder) {
    var $ = window.jQuery;
    var $button = $('<a href="#" id="fx-new-folder"></a>').text(texts.newFolder);
    var $form = $('<form id="fx-new-folder-form"></form>').css('display', 'none');
    var $name = $('<input type="text" id="fx-new-folder-name" autocomplete="off">')
      .attr('placeholder', texts.newFolderName);
    var $create = $('<button type="submit" id="fx-new-folder-create"></button>').text(texts.newFolderCreate);
    var $result = $('<span id="fx-new-folder-result"></span>');
    $form.append($name, $create, $result);
    $button.on('click', function (event) {
      event.preventDefault();
      $form.toggle();
      if ($form.is(':visible'))
        $name.focus();
    });
    $form.on('submit', function (event) {
      event.preventDefault();
      var name = $.trim($name.val());
      if (!name)
        return;
      var request = new window.XMLHttpRequest();
      request.open('MKCOL', folder + encodeURIComponent(name) + '/');
      request.onload = function () {
        if (request.status === 201) {
          window.location.reload();
          return;
        }
        $result.text(texts.newFolderStatus[request.status] ||
                     texts.newFolderFailed + ' (' + request.status + ')');
      };
      request.onerror = function () { $result.text(texts.newFolderFailed); };
      request.send();
    });
    fendrel.addControl($button);
    fendrel.toolbar().after($form);
  };
})(window, document);
