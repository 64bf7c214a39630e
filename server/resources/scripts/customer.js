function test_function(){
    alert("sfsdf");
}